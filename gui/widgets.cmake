# The desktop program's widgets: the chart of readings, the console view with its key
# tables, and the small dialogs (one file each, on the shared dialog kit). Included by gui/CMakeLists.txt after Qt was found.
# AUTOMOC is set on these targets only, so the rest of the build never runs moc.
add_library(sw_gui_widgets STATIC
    ${CMAKE_CURRENT_LIST_DIR}/chart.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chart.hpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_kit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialog_kit.hpp
    ${CMAKE_CURRENT_LIST_DIR}/bulk_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bulk_dialog.hpp
    ${CMAKE_CURRENT_LIST_DIR}/clone_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clone_dialog.hpp
    ${CMAKE_CURRENT_LIST_DIR}/console_login_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console_login_dialog.hpp
    ${CMAKE_CURRENT_LIST_DIR}/disk_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/disk_dialog.hpp
    ${CMAKE_CURRENT_LIST_DIR}/pick_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pick_dialog.hpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot_dialog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/snapshot_dialog.hpp
    ${CMAKE_CURRENT_LIST_DIR}/console_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console_view.hpp
    ${CMAKE_CURRENT_LIST_DIR}/formats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/formats.hpp
    ${CMAKE_CURRENT_LIST_DIR}/key_tables.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_tables.hpp
)
set_target_properties(sw_gui_widgets PROPERTIES AUTOMOC ON)
# The console view calls the bridge's console functions directly.
target_link_libraries(sw_gui_widgets PUBLIC sw_ffi Qt6::Widgets Qt6::Gui Qt6::Core)

if(STALLWICK_TESTS)
    # One Qt Test program; each group of tests is its own ctest entry.
    add_executable(widgets_tests
        ${CMAKE_CURRENT_LIST_DIR}/tests/widgets_main.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/widgets_chart_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/widgets_console_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/widgets_dialogs_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/widgets_keys_test.cpp
    )
    set_target_properties(widgets_tests PROPERTIES AUTOMOC ON)
    # The console view is driven through a Core, which lives in sw_gui.
    target_link_libraries(widgets_tests PRIVATE sw_gui Qt6::Test)
    foreach(group chart keys console dialogs)
        add_test(NAME widgets_${group} COMMAND widgets_tests ${group})
        set_tests_properties(widgets_${group} PROPERTIES TIMEOUT 300
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC")
    endforeach()
endif()

# The painting benchmark (bench/gui-paint/run builds it with optimisation); the test
# build runs it once, briefly, to check that it still works.
add_executable(gui-paint-bench ${CMAKE_SOURCE_DIR}/bench/gui-paint/main.cpp)
target_link_libraries(gui-paint-bench PRIVATE sw_gui)
# It opens its console on a session of its own, through the core.
target_include_directories(gui-paint-bench PRIVATE ${CMAKE_SOURCE_DIR})
if(STALLWICK_TESTS)
    add_test(NAME gui_paint_bench_runs COMMAND gui-paint-bench --quick)
    set_tests_properties(gui_paint_bench_runs PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
