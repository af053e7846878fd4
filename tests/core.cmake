oskvel_add_test(test_core test_core.cpp)
oskvel_add_test(test_thresholds test_thresholds.cpp)
