# oskvel-host discover: its socket-free half, then the command as a process on loopback against
# bacnet-sim and a scripted device.
oskvel_add_test(test_discover test_discover.cpp)
target_link_libraries(test_discover PRIVATE oskvel_host_core bacnet_codec)
oskvel_add_test(test_host_discover test_host_discover.cpp)
target_link_libraries(test_host_discover PRIVATE bacnet_codec PkgConfig::SQLITE3)
target_compile_definitions(test_host_discover PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_host_discover oskvel-host oskvel bacnet-sim)
