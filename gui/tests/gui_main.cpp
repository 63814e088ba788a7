// The desktop's tests in one program: the first argument names the group to run (the
// file its tests live in, such as gui_tree_test), the rest go to Qt Test (a test
// function's name, -v2, ...). Nothing runs before the group: each makes its own
// application, and some must act before any thread starts.

#include "gui/tests/gui_test_groups.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct GuiTestGroup {
    const char* name;
    int (*run)(int argc, char** argv);
};

const GuiTestGroup k_groups[] = {
    { "gui_shell_test", runShellTests },
    { "gui_window_test", runWindowTests },
    { "gui_tree_test", runTreeTests },
    { "gui_new_guest_test", runNewGuestTests },
    { "gui_pages_test", runPagesTests },
    { "gui_bulk_test", runBulkTests },
    { "gui_overview_test", runOverviewTests },
    { "gui_guest_test", runGuestTests },
    { "gui_console_test", runConsoleTests },
    { "gui_readings_test", runReadingsTests },
    { "gui_connection_test", runConnectionTests },
    { "gui_alerts_test", runAlertsTests },
    { "gui_reports_test", runReportsTests },
    { "gui_backups_test", runBackupsTests },
    { "gui_copy_test", runCopyTests },
    { "gui_groups_test", runGroupsTests },
    { "gui_state_test", runStateTests },
    { "gui_saved_layout_test", runSavedLayoutTests },
    { "gui_full_disk_test", runFullDiskTests },
    { "gui_stop_test", runStopTests },
    { "gui_screen_test", runScreenTests },
};

int usage()
{
    std::fprintf(stderr, "usage: gui_tests GROUP [Qt Test arguments]\ngroups:");
    for (const auto& group : k_groups)
        std::fprintf(stderr, " %s", group.name);
    std::fprintf(stderr, "\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    for (const auto& group : k_groups) {
        if (std::strcmp(group.name, argv[1]) != 0)
            continue;
        // The group sees the program's name and what follows its own.
        std::vector<char*> rest { argv[0] };
        rest.insert(rest.end(), argv + 2, argv + argc);
        rest.push_back(nullptr);
        return group.run(static_cast<int>(rest.size()) - 1, rest.data());
    }
    std::fprintf(stderr, "no test group called %s\n", argv[1]);
    return usage();
}
