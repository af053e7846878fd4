oskvel_add_test(test_core test_core.cpp)
# The vtable layout test names oskvel's own overrides.
target_link_libraries(test_core PRIVATE oskvel_device)
oskvel_add_test(test_thresholds test_thresholds.cpp)

# The diagnostic lines: their value text and how they reach standard output.
oskvel_add_test(test_log_line test_log_line.cpp)
set_tests_properties(test_log_line PROPERTIES TIMEOUT 60)
