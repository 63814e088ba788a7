#pragma once

// The desktop's Qt Test programs in one: each group is one file's tests, run with its
// own set-up (application, names, theme) and the arguments given to it.
int runShellTests(int argc, char** argv);
int runWindowTests(int argc, char** argv);
int runTreeTests(int argc, char** argv);
int runNewGuestTests(int argc, char** argv);
int runPagesTests(int argc, char** argv);
int runBulkTests(int argc, char** argv);
int runOverviewTests(int argc, char** argv);
int runGuestTests(int argc, char** argv);
int runConsoleTests(int argc, char** argv);
int runReadingsTests(int argc, char** argv);
int runConnectionTests(int argc, char** argv);
int runAlertsTests(int argc, char** argv);
int runReportsTests(int argc, char** argv);
int runBackupsTests(int argc, char** argv);
int runCopyTests(int argc, char** argv);
int runGroupsTests(int argc, char** argv);
int runStateTests(int argc, char** argv);
int runSavedLayoutTests(int argc, char** argv);
int runFullDiskTests(int argc, char** argv);
int runStopTests(int argc, char** argv);
int runScreenTests(int argc, char** argv);

#include "gui/theme.hpp"

#include <QApplication>
#include <QTest>

// What QTEST_MAIN sets up for a test object: an application at 96 dpi, and the test's file
// as the folder QFINDTESTDATA looks in.
template <typename Test> int runAsQtTestMain(int argc, char** argv, const char* sourceFile)
{
    QApplication application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);
    Test test;
    QTest::setMainSourcePath(sourceFile);
    return QTest::qExec(&test, argc, argv);
}

// The desktop's own set-up for a test object: an application with the program's names, and
// the theme loaded.
template <typename Test> int runAsDesktop(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName("Stallwick");
    QApplication::setApplicationName("stallwick");
    stallwick::gui::Theme::instance()->load();
    Test test;
    return QTest::qExec(&test, argc, argv);
}
