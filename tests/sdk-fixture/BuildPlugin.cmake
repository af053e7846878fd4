# Configures this source tree as a controller build does (oskvel.so alone, against SDK_INCLUDE)
# with the compiler, toolchain, build type and sanitizer of the build that runs it, then builds it.
# cmake -DSOURCE_DIR= -DBINARY_DIR= -DSDK_INCLUDE= -DGENERATOR= [-DMAKE_PROGRAM= -DCXX_COMPILER=
#       -DCXX_FLAGS= -DTOOLCHAIN_FILE= -DBUILD_TYPE= -DSANITIZE=] -P BuildPlugin.cmake
foreach(required SOURCE_DIR BINARY_DIR SDK_INCLUDE GENERATOR)
  if(NOT ${required})
    message(FATAL_ERROR "BuildPlugin.cmake: ${required} is not set")
  endif()
endforeach()

set(args -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DOSKVEL_SDK_INCLUDE=${SDK_INCLUDE}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DOSKVEL_SANITIZE=${SANITIZE} -DCMAKE_CXX_FLAGS=${CXX_FLAGS})
if(MAKE_PROGRAM)
  list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()
if(CXX_COMPILER)
  list(APPEND args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the controller build in ${BINARY_DIR} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel 2 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building oskvel.so against ${SDK_INCLUDE} failed")
endif()
