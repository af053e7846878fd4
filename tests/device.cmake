oskvel_add_test(test_device test_device.cpp)
target_link_libraries(test_device PRIVATE oskvel_device bacnet_codec)
set_tests_properties(test_device PROPERTIES TIMEOUT 120)

# The sampling thread alone, at a short period.
oskvel_add_test(test_sample_thread test_sample_thread.cpp)
target_link_libraries(test_sample_thread PRIVATE oskvel_device)
set_tests_properties(test_sample_thread PROPERTIES TIMEOUT 60)
