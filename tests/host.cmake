# Tests of oskvel-host. test_host_controller drives the host's controller in-process, as
# test_host_tools does the silence watch; the others run the real host binary loading the real
# plug-in as a separate process, and test_host_run and test_host_tools also run the project's
# simulator.
if(TARGET oskvel-host)
  foreach(t test_host_controller test_host_run test_host_device test_host_input test_host_tools)
    oskvel_add_test(${t} ${t}.cpp)
    target_link_libraries(${t} PRIVATE PkgConfig::SQLITE3)
    target_compile_definitions(${t} PRIVATE
      OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>"
      OSKVEL_QVXHOST_LIB="$<TARGET_FILE:qvxhost>")
    add_dependencies(${t} oskvel-host oskvel bacnet-sim)
  endforeach()
  target_link_libraries(test_host_controller PRIVATE oskvel_host_core)
  target_link_libraries(test_host_tools PRIVATE oskvel_host_core)
  # Each device round is 5 s apart: the run tests take about 15 s, more under the sanitizers.
  set_tests_properties(test_host_run test_host_tools PROPERTIES TIMEOUT 180)
  set_tests_properties(test_host_controller test_host_device test_host_input PROPERTIES TIMEOUT 120)
endif()
