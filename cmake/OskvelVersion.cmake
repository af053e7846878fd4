# One version for the project (project(VERSION)) and the commit being built, as the header
# OskvelVersion.h of the target oskvel_version. The commit is read when CMake configures; a
# tree with uncommitted changes says so ("-dirty").
find_package(Git QUIET)
set(OSKVEL_COMMIT "unknown")
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --abbrev=12
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE OSKVEL_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_result)
  if(NOT git_result EQUAL 0 OR OSKVEL_COMMIT STREQUAL "")
    set(OSKVEL_COMMIT "unknown")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/version/OskvelVersion.h.in ${CMAKE_BINARY_DIR}/generated/OskvelVersion.h @ONLY)
add_library(oskvel_version INTERFACE)
target_include_directories(oskvel_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
