# BACnet/IP: the codec on its own, the client against a loopback responder, and bacnet-sim.
oskvel_add_test(test_bacnet_codec test_bacnet_codec.cpp)
target_link_libraries(test_bacnet_codec PRIVATE bacnet_codec)

oskvel_add_test(test_bacnet_client test_bacnet_client.cpp)
target_link_libraries(test_bacnet_client PRIVATE bacnet_codec)
target_compile_definitions(test_bacnet_client PRIVATE BACNET_SIM="$<TARGET_FILE:bacnet-sim>")
add_dependencies(test_bacnet_client bacnet-sim)

# Local send errors: sendto() interposed to refuse the client's sends.
oskvel_add_test(test_bacnet_send_errors test_bacnet_send_errors.cpp)
target_link_libraries(test_bacnet_send_errors PRIVATE oskvel_device bacnet_codec)

# The simulator the end-to-end tests and the demo run, started through the host tests' harness.
oskvel_add_test(test_bacnet_sim test_bacnet_sim.cpp)
target_link_libraries(test_bacnet_sim PRIVATE bacnet_codec PkgConfig::SQLITE3)
target_compile_definitions(test_bacnet_sim PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
add_dependencies(test_bacnet_sim bacnet-sim)

oskvel_add_test(test_bacnet_services test_bacnet_services.cpp)
target_link_libraries(test_bacnet_services PRIVATE bacnet_codec)

# Foreign-device registration with a BBMD, against a loopback one.
oskvel_add_test(test_bacnet_foreign test_bacnet_foreign.cpp)
target_link_libraries(test_bacnet_foreign PRIVATE bacnet_codec)

# Routed NPDUs, network-layer messages and the foreign-device BVLC messages, with captured bytes.
oskvel_add_test(test_bacnet_routes test_bacnet_routes.cpp)
target_link_libraries(test_bacnet_routes PRIVATE bacnet_codec)

oskvel_add_test(test_sim_device test_sim_device.cpp)
target_link_libraries(test_sim_device PRIVATE bacnet_sim_device)
