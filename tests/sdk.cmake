# The plug-in as a controller's SDK sees it. test_sdk_fixture: oskvel.so configured and built
# alone, through OSKVEL_SDK_INCLUDE, against the minimal headers of sdk-fixture/include, then
# loaded on the stub host. test_plugin_imports: the real oskvel.so links to nothing of its host
# but the operations of plugin_imports.txt.
set(sdk_plugin_dir ${CMAKE_BINARY_DIR}/sdk-fixture)
add_test(NAME sdk_fixture_build
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBINARY_DIR=${sdk_plugin_dir}
    -DSDK_INCLUDE=${CMAKE_CURRENT_SOURCE_DIR}/sdk-fixture/include
    "-DGENERATOR=${CMAKE_GENERATOR}" -DMAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER} "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" -DTOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DSANITIZE=${OSKVEL_SANITIZE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/sdk-fixture/BuildPlugin.cmake)
set_tests_properties(sdk_fixture_build PROPERTIES FIXTURES_SETUP sdk_plugin)

# Not oskvel_add_test: the stub host stands in for the stand-in host library and its headers.
add_executable(test_sdk_fixture test_sdk_fixture.cpp sdk-fixture/StubHost.cpp)
target_include_directories(test_sdk_fixture PRIVATE sdk-fixture/include sdk-fixture support)
target_link_libraries(test_sdk_fixture PRIVATE GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
# The host operations are the executable's, for the plug-in to bind at load time.
set_target_properties(test_sdk_fixture PROPERTIES ENABLE_EXPORTS ON)
oskvel_target(test_sdk_fixture)
add_test(NAME test_sdk_fixture COMMAND test_sdk_fixture)
set_tests_properties(test_sdk_fixture PROPERTIES FIXTURES_REQUIRED sdk_plugin
  ENVIRONMENT "OSKVEL_SDK_PLUGIN=${sdk_plugin_dir}/oskvel.so")

# The sanitizer runtimes bind some of the plug-in's calls themselves.
set(sanitizer_runtimes)
if(OSKVEL_SANITIZE STREQUAL "address")
  set(sanitizer_runtime_names libasan.so libubsan.so)
elseif(OSKVEL_SANITIZE STREQUAL "thread")
  set(sanitizer_runtime_names libtsan.so)
endif()
foreach(name IN LISTS sanitizer_runtime_names)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND sanitizer_runtimes ${runtime})
endforeach()
add_test(NAME test_plugin_imports
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/support/check_imports.sh ${CMAKE_NM} $<TARGET_FILE:oskvel>
    ${CMAKE_CURRENT_SOURCE_DIR}/plugin_imports.txt ${sanitizer_runtimes})

# oskvel-loadcheck, as shipped in the package, against the stand-in host library, the stub host
# with each build of the plug-in, and fake roots the test makes with this build's compiler.
add_test(NAME test_loadcheck COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_loadcheck.sh
  ${CMAKE_SOURCE_DIR}/tools/oskvel-loadcheck ${CMAKE_CXX_COMPILER} $<TARGET_FILE:qvxhost> $<TARGET_FILE:oskvel>
  $<TARGET_FILE:test_sdk_fixture> ${sdk_plugin_dir}/oskvel.so)
set_tests_properties(test_loadcheck PROPERTIES FIXTURES_REQUIRED sdk_plugin)
