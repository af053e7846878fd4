# oskvel-host check against the plug-in's own settings load: both run in the real host binary.
oskvel_add_test(test_check_settings test_check_settings.cpp)
target_link_libraries(test_check_settings PRIVATE PkgConfig::SQLITE3)
target_compile_definitions(test_check_settings PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_check_settings oskvel-host oskvel)
set_tests_properties(test_check_settings PROPERTIES TIMEOUT 120)
