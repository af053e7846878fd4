oskvel_add_test(test_device test_device.cpp $<TARGET_OBJECTS:oskvel_device>)
target_link_libraries(test_device PRIVATE bacnet_codec)
set_tests_properties(test_device PROPERTIES TIMEOUT 120)

# The sampling thread alone, at a short period.
oskvel_add_test(test_sample_thread test_sample_thread.cpp)
set_tests_properties(test_sample_thread PROPERTIES TIMEOUT 60)
