# oskvel-host against the independent BACnet/IP peers in shared/peers beside the source tree
# (an npm device simulator, and tshark's dissector when run as root). The test binary copies the
# simulator to a temporary directory and runs `npm ci` there once; it skips when shared/ is not
# there at all.
oskvel_add_test(test_interop test_interop.cpp)
target_link_libraries(test_interop PRIVATE bacnet_codec PkgConfig::SQLITE3)
target_compile_definitions(test_interop PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_interop oskvel-host oskvel)
# npm ci (bounded at 240 s, seconds when the registry answers) and about 40 s of rounds.
set_tests_properties(test_interop PROPERTIES TIMEOUT 420)

# BACnet/IPv6: bacnet-sim and the client on [::1] under tshark's dissector (root), and
# bacnet-stack's server built with BACDL=bip6 in the build tree (once, about two minutes).
oskvel_add_test(test_interop_ipv6 test_interop_ipv6.cpp)
target_link_libraries(test_interop_ipv6 PRIVATE bacnet_codec)
target_compile_definitions(test_interop_ipv6 PRIVATE BACNET_SIM="$<TARGET_FILE:bacnet-sim>")
add_dependencies(test_interop_ipv6 bacnet-sim)
set_tests_properties(test_interop_ipv6 PROPERTIES TIMEOUT 420)
