oskvel_add_test(test_device test_device.cpp $<TARGET_OBJECTS:oskvel_device>)
target_link_libraries(test_device PRIVATE bacnet_codec)
set_tests_properties(test_device PROPERTIES TIMEOUT 120)
