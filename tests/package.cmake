# What names a build: the version note and build id the dev host reads from the loaded plug-in,
# and the package (scripts/package.sh) checked as a controller gets it.
if(TARGET oskvel-host)
  oskvel_add_test(test_host_notes test_host_notes.cpp)
  target_link_libraries(test_host_notes PRIVATE oskvel_host_core oskvel_version)
  target_compile_definitions(test_host_notes PRIVATE OSKVEL_PROBE_PLUGIN="$<TARGET_FILE:probe_plugin>")
  add_dependencies(test_host_notes oskvel probe_plugin)

  # The package holds the plain plug-in, which a sanitizer build's host would run uninstrumented.
  if(OSKVEL_SANITIZE STREQUAL "")
    if(NOT CMAKE_CROSSCOMPILING)
      set(package_arch native)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
      set(package_arch armhf)
    elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      set(package_arch arm64)
    endif()
    if(package_arch)
      add_test(NAME test_package COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package.sh
        ${CMAKE_SOURCE_DIR}/dist/oskvel-${PROJECT_VERSION}-${package_arch}.tar.gz
        $<TARGET_FILE:oskvel> $<TARGET_FILE:oskvel-host> $<TARGET_FILE:bacnet-sim> ${package_arch} ${CMAKE_SOURCE_DIR})
      # Three rounds 5 s apart, slower under qemu.
      set_tests_properties(test_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)
    endif()
  endif()
endif()

# The package built against the SDK fixture's headers, as ./run cross ARCH test makes it.
if(TARGET oskvel-host AND OSKVEL_SANITIZE STREQUAL "" AND package_arch)
  add_test(NAME test_package_sdk COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package_sdk.sh
    ${CMAKE_SOURCE_DIR}/dist/oskvel-${PROJECT_VERSION}-${package_arch}-sdk.tar.gz
    $<TARGET_FILE:oskvel> $<TARGET_FILE:test_sdk_fixture> $<TARGET_FILE:qvxhost> ${CMAKE_SOURCE_DIR})
  set_tests_properties(test_package_sdk PROPERTIES SKIP_RETURN_CODE 77)
endif()

# Two clones in other folders give the same package bytes. Opt-in (OSKVEL_SLOW_TESTS=1, set by
# CI): it builds the plug-in and the dev host twice, about a minute on four cores.
if(TARGET oskvel-host AND OSKVEL_SANITIZE STREQUAL "" AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME test_reproducible COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_reproducible.sh ${CMAKE_SOURCE_DIR})
  # Its two builds run two compilers at a time: ctest -j counts them.
  set_tests_properties(test_reproducible PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200 PROCESSORS 2)
endif()

# What ./run package refuses before building.
add_test(NAME test_package_arguments COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/test_package_arguments.sh ${CMAKE_SOURCE_DIR})
