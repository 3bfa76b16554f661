# tuskel report and tuskel diff over hand-made data directories: sparse result files,
# several runs, the comparison, the SQLite export, the HTML page, and hostile inputs to
# the tools.
find_package(SQLite3 REQUIRED)

tuskel_add_test(tuskel_tools_report_runs_test SOURCES tools_report_runs_test.cpp LIBS tuskel_cli)
tuskel_add_test(tuskel_tools_diff_test SOURCES tools_diff_test.cpp)
tuskel_add_test(tuskel_tools_sqlite_test SOURCES tools_sqlite_test.cpp LIBS SQLite::SQLite3)
tuskel_add_test(tuskel_tools_report_html_test SOURCES tools_report_html_test.cpp)
tuskel_add_test(tuskel_tools_hostile_inputs_test SOURCES tools_hostile_inputs_test.cpp
                LIBS SQLite::SQLite3)
