#pragma once

#include <vector>

// A group of widget tests: runs one Qt Test object with the given arguments.
struct WidgetTestGroup {
    const char* name;
    int (*run)(int argc, char** argv);
};

int runChartTests(int argc, char** argv);
int runKeysTests(int argc, char** argv);
int runConsoleTests(int argc, char** argv);
int runDialogsTests(int argc, char** argv);

inline std::vector<WidgetTestGroup> widgetTestGroups()
{
    return {
        { "chart", runChartTests },
        { "keys", runKeysTests },
        { "console", runConsoleTests },
        { "dialogs", runDialogsTests },
    };
}
