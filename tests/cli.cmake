# The command lines of oskvel-host and bacnet-sim, walked from their option tables; the man page
# and the bash completion the build writes.
oskvel_add_test(test_command_line test_command_line.cpp)
target_link_libraries(test_command_line PRIVATE oskvel_host_core bacnet_sim_options oskvel_version)
target_compile_definitions(test_command_line PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_command_line oskvel-host bacnet-sim)
if(TARGET oskvel-host-docs)
  add_dependencies(test_command_line oskvel-host-docs)
endif()
set_tests_properties(test_command_line PROPERTIES TIMEOUT 120)

# The installed tree (cmake --install into a scratch folder).
add_test(NAME test_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh ${CMAKE_BINARY_DIR}
  ${CMAKE_SOURCE_DIR}/examples)
set_tests_properties(test_install PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
