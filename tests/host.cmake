# Tests of oskvel-host, one executable per feature. test_host_controller, test_host_plugin,
# test_host_tap, test_host_silence, test_host_link and test_host_start drive the host's parts
# in-process (test_host_files, test_host_status, test_host_outputs and test_host_text do both,
# test_host_input reads the option table); the others run the real host binary loading the real
# plug-in as a separate process. test_host_run, test_host_silence, test_host_floats,
# test_host_events, test_host_status, test_host_outputs and test_host_text also run the project's
# simulator; test_host_status runs the host on a terminal of tmux's too.
# A plug-in the loader can unload again, unlike oskvel.so, whose inline statics are unique
# symbols: test_host_plugin watches how long the host holds a library with it.
add_library(probe_plugin MODULE support/ProbePlugin.cpp)
set_target_properties(probe_plugin PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(probe_plugin PRIVATE framework_headers)
# Clang makes no unique symbols; only GCC needs telling.
target_compile_options(probe_plugin PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
oskvel_target(probe_plugin)

set(host_tests test_host_controller test_host_plugin test_host_run test_host_device test_host_input
  test_host_check test_host_tap test_host_silence test_host_link test_host_history test_host_chart
  test_host_limits test_host_files test_host_floats test_host_events
  test_host_names test_host_status test_host_start test_host_outputs test_host_text)
foreach(t ${host_tests})
  oskvel_add_test(${t} ${t}.cpp)
  target_link_libraries(${t} PRIVATE PkgConfig::SQLITE3)
  target_compile_definitions(${t} PRIVATE
    OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>"
    OSKVEL_QVXHOST_LIB="$<TARGET_FILE:qvxhost>")
  add_dependencies(${t} oskvel-host oskvel bacnet-sim)
endforeach()
foreach(t test_host_plugin test_host_run test_host_status)
  target_compile_definitions(${t} PRIVATE OSKVEL_PROBE_PLUGIN="$<TARGET_FILE:probe_plugin>")
  add_dependencies(${t} probe_plugin)
endforeach()
foreach(t test_host_controller test_host_plugin test_host_tap test_host_silence test_host_link test_host_history
  test_host_chart test_host_limits test_host_files test_host_input test_host_events
  test_host_names test_host_status test_host_start test_host_outputs test_host_text)
  target_link_libraries(${t} PRIVATE oskvel_host_core)
endforeach()
# Each device round is 5 s apart: the run tests take about 15 s, more under the sanitizers.
foreach(t test_host_link test_host_run)
  target_link_libraries(${t} PRIVATE bacnet_codec)
endforeach()
# The units table, which the host's outputs label values by.
target_link_libraries(test_host_names PRIVATE bacnet_codec)
set_tests_properties(test_host_run test_host_silence test_host_link test_host_events test_host_names test_host_status
  PROPERTIES TIMEOUT 180)
set_tests_properties(test_host_controller test_host_plugin test_host_device test_host_input test_host_check
  test_host_tap test_host_history test_host_chart test_host_limits test_host_files test_host_floats
  test_host_start test_host_outputs test_host_text PROPERTIES TIMEOUT 120)
