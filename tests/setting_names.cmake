# The settings no one reads, and the closest known name: a pure rule, in-process.
if(TARGET oskvel_host_core)
  oskvel_add_test(test_setting_names test_setting_names.cpp)
  target_link_libraries(test_setting_names PRIVATE oskvel_host_core)
endif()
