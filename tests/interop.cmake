# oskvel-host against the independent BACnet/IP peers in shared/peers beside the source tree
# (an npm device simulator, and tshark's dissector when run as root). The test binary copies the
# simulator to a temporary directory and runs `npm ci` there once; it skips when shared/ is not
# there at all.
if(TARGET oskvel-host)
  oskvel_add_test(test_interop test_interop.cpp)
  target_link_libraries(test_interop PRIVATE bacnet_codec PkgConfig::SQLITE3)
  target_compile_definitions(test_interop PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
  add_dependencies(test_interop oskvel-host oskvel)
  # npm ci (bounded at 240 s, seconds when the registry answers) and about 40 s of rounds.
  set_tests_properties(test_interop PROPERTIES TIMEOUT 420)
endif()
