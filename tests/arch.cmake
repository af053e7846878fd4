# The record's byte image and alignment safety on the target architecture.
oskvel_add_test(test_arch test_arch.cpp)

# In a cross build every test runs under the emulator; tests that start a built binary themselves
# find it in OSKVEL_EMULATOR (see support/TargetCommand.h). ctest sets it before any test runs.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/emulator.cmake "set(ENV{OSKVEL_EMULATOR} \"${emulator}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/emulator.cmake)
endif()
