# What this build compiles the plug-in with and against, for the package's MANIFEST
# (scripts/package.sh reads build-info.txt in the build folder): compiler, standard library and
# the Boost and jsoncpp versions found. Included once Boost and jsoncpp are found.

# The standard library's own version macros, from the compiler as this build calls it.
set(_probe ${CMAKE_BINARY_DIR}/CMakeFiles/oskvel-stdlib-probe.cpp)
file(WRITE ${_probe} "#include <cstddef>\n")
separate_arguments(_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
if(CMAKE_SYSROOT)
  list(APPEND _flags --sysroot=${CMAKE_SYSROOT})
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_flags} -std=c++17 -x c++ -E -dM ${_probe}
  OUTPUT_VARIABLE _macros ERROR_QUIET RESULT_VARIABLE _result)
set(OSKVEL_STDLIB "unknown")
if(_result EQUAL 0)
  if(_macros MATCHES "#define _GLIBCXX_RELEASE ([0-9]+)")
    set(OSKVEL_STDLIB "libstdc++ ${CMAKE_MATCH_1}")
    if(_macros MATCHES "#define __GLIBCXX__ ([0-9]+)")
      string(APPEND OSKVEL_STDLIB " (${CMAKE_MATCH_1})")
    endif()
  elseif(_macros MATCHES "#define _LIBCPP_VERSION ([0-9]+)")
    set(OSKVEL_STDLIB "libc++ ${CMAKE_MATCH_1}")
  endif()
endif()

file(WRITE ${CMAKE_BINARY_DIR}/build-info.txt
  "version: ${PROJECT_VERSION}\n"
  "commit: ${OSKVEL_COMMIT}\n"
  "target: ${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}\n"
  "compiler: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER})\n"
  "standard library: ${OSKVEL_STDLIB}\n"
  "boost: ${Boost_VERSION_STRING}\n"
  "jsoncpp: ${JSONCPP_VERSION}\n"
  "build type: ${CMAKE_BUILD_TYPE}\n")
