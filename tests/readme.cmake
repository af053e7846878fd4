# The README's marked recipes run against bacnet-sim from a scratch copy of the source tree, so a
# recipe that stops working fails the build's tests.
oskvel_add_test(test_readme_recipes test_readme_recipes.cpp)
target_link_libraries(test_readme_recipes PRIVATE PkgConfig::SQLITE3)
target_compile_definitions(test_readme_recipes PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_readme_recipes oskvel-host oskvel bacnet-sim)
# Three device rounds 5 s apart, more under the sanitizers.
set_tests_properties(test_readme_recipes PROPERTIES TIMEOUT 180)
