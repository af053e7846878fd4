# What a fuzz target links, shared by the libFuzzer build (fuzz/CMakeLists.txt) and the replay
# in the ordinary test build (tests/fuzz.cmake). The discover target compiles discover's
# socket-free half itself rather than link the whole dev host.
function(fuzz_target_deps name)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE qvxhost unidata oskvel_facts bacnet_codec bacnet_sim_server)
  if(name MATCHES "^fuzz_discover(_replay)?$")
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/host/discover/Discovery.cpp
                                   ${CMAKE_SOURCE_DIR}/host/process/HostMessage.cpp
                                   ${CMAKE_SOURCE_DIR}/host/process/ResourceLimits.cpp)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  endif()
endfunction()
