# Faults, concurrency, crash recovery and load. Each binary waits for real 5-second rounds, so
# they are separate executables that ctest runs side by side.
oskvel_add_test(test_reliability_network test_reliability_network.cpp)
target_link_libraries(test_reliability_network PRIVATE oskvel_device bacnet_codec)
set_tests_properties(test_reliability_network PROPERTIES TIMEOUT 150)

oskvel_add_test(test_reliability_threads test_reliability_threads.cpp)
target_link_libraries(test_reliability_threads PRIVATE oskvel_device bacnet_codec)
set_tests_properties(test_reliability_threads PROPERTIES TIMEOUT 150)

# The dev host as a separate process against bacnet-sim.
# The load test runs 200 devices in every build (about 12 s, 550 MiB under TSan); the figures
# it prints mean something only in the default build.
foreach(t test_reliability_crash test_reliability_load test_reliability_input test_reliability_stop)
  oskvel_add_test(${t} ${t}.cpp)
  target_link_libraries(${t} PRIVATE PkgConfig::SQLITE3)
  target_compile_definitions(${t} PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
  add_dependencies(${t} oskvel-host oskvel bacnet-sim)
  set_tests_properties(${t} PROPERTIES TIMEOUT 180)
endforeach()
