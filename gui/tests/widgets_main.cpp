// The widget tests in one program: the first argument names the group to run,
// the rest go to Qt Test (a test function's name, -v2, ...).

#include "gui/tests/widgets_groups.hpp"

#include <QApplication>
#include <QLocale>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (argc < 2) {
        std::fprintf(stderr, "usage: widgets_tests GROUP [Qt Test arguments]\n");
        return 2;
    }
    std::vector<char*> rest { argv[0] };
    rest.insert(rest.end(), argv + 2, argv + argc);
    int count = static_cast<int>(rest.size());
    for (const auto& group : widgetTestGroups()) {
        if (std::strcmp(group.name, argv[1]) == 0)
            return group.run(count, rest.data());
    }
    std::fprintf(stderr, "no test group called %s\n", argv[1]);
    return 2;
}
