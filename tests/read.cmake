# oskvel-host read, run as a separate process against the project's simulator (skips without it).
oskvel_add_test(test_host_read test_host_read.cpp)
target_link_libraries(test_host_read PRIVATE PkgConfig::SQLITE3 bacnet_codec)
target_compile_definitions(test_host_read PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_host_read oskvel-host bacnet-sim)
