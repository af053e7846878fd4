# Replays each fuzz target over its committed corpus and kept crash inputs, without libFuzzer.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
foreach(src ${fuzz_sources})
  get_filename_component(target ${src} NAME_WE)
  set(name ${target}_replay)
  add_executable(${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(${name} PRIVATE OSKVEL_FUZZ_REPLAY)
  target_link_libraries(${name} PRIVATE qvxhost unidata oskvel_facts bacnet_codec)
  oskvel_target(${name})
  add_test(NAME ${name}
           COMMAND ${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${target} ${CMAKE_SOURCE_DIR}/fuzz/regressions/${target})
  oskvel_test_properties(${name})
endforeach()
