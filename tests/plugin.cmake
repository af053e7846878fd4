oskvel_add_test(test_plugin test_plugin.cpp)
add_dependencies(test_plugin oskvel)
