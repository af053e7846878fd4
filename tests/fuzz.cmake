# Replays each fuzz target over its committed corpus and kept crash inputs, without libFuzzer.
include(${CMAKE_SOURCE_DIR}/fuzz/FuzzDeps.cmake)
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${fuzz_sources})
  get_filename_component(target ${src} NAME_WE)
  set(name ${target}_replay)
  add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_compile_definitions(${name} PRIVATE OSKVEL_FUZZ_REPLAY)
  fuzz_target_deps(${name})
  oskvel_target(${name})
  add_test(NAME ${name}
           COMMAND ${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target} ${CMAKE_SOURCE_DIR}/fuzz/regressions/${target})
  oskvel_test_properties(${name})
endforeach()
