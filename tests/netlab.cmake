# oskvel-host and bacnet-sim, or the independent peers, across the test LAN of scripts/netlab.sh (root
# only: network namespaces; the tests skip elsewhere). One binary, one ctest entry per case so that they run side by
# side: about 50 s for the longest. Not in a cross build, where the programs inside the
# namespaces would need the emulator.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(test_netlab test_netlab.cpp)
  target_include_directories(test_netlab PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(test_netlab PRIVATE oskvel_test_main PkgConfig::SQLITE3)
  oskvel_target(test_netlab)
  target_compile_definitions(test_netlab PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
  add_dependencies(test_netlab oskvel-host oskvel bacnet-sim)
  foreach(case LossWithAndWithoutRetries PartitionOfOneDeviceHeals PartitionOfOneOfTenDevices
           TwoHundredDevicesAtFivePercentLoss PeersAcrossTheLan DelayAndJitter TwoUpsOfOneNameLeaveTheWinnersLanWhole
           UpKilledHalfWayIsTakenDownOnceItsOwnerHasGone SimulatorIsADeviceToIndependentTools
           DiscoverFindsEachPeerByBroadcastAndByTarget DiscoverFindsTheSimulatorThroughTheIpv6Group
           TheCommissioningRecipeHearsBacnetStacksBroadcastIAmOverIpAndIpv6 ABbmdOnAnotherSubnetFindsTheDeviceThere
           DiscoverFindsAndReadsADeviceBehindAnIndependentRouter)
    add_test(NAME test_netlab_${case} COMMAND test_netlab --gtest_filter=NetLab.${case})
    oskvel_test_properties(test_netlab_${case})
    set_tests_properties(test_netlab_${case} PROPERTIES TIMEOUT 120)
  endforeach()
  # The first run in a build tree builds bacnet-stack's apps too (about a minute; make waits up to
  # 300 s), into one folder: those that use them run one after the other.
  set_tests_properties(test_netlab_PeersAcrossTheLan test_netlab_SimulatorIsADeviceToIndependentTools
                       test_netlab_DiscoverFindsEachPeerByBroadcastAndByTarget
                       test_netlab_TheCommissioningRecipeHearsBacnetStacksBroadcastIAmOverIpAndIpv6
                       test_netlab_ABbmdOnAnotherSubnetFindsTheDeviceThere
                       test_netlab_DiscoverFindsAndReadsADeviceBehindAnIndependentRouter PROPERTIES TIMEOUT 400 RESOURCE_LOCK bacnet_stack_bip)

  # Routers and subnets, against bacnet-stack's router-ipv6 and BBMD (the first run in a build
  # tree builds four trees of bacnet-stack, a few minutes; make waits up to 300 s each).
  add_executable(test_netlab_routes test_netlab_routes.cpp)
  target_include_directories(test_netlab_routes PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(test_netlab_routes PRIVATE oskvel_test_main PkgConfig::SQLITE3)
  oskvel_target(test_netlab_routes)
  target_compile_definitions(test_netlab_routes PRIVATE OSKVEL_HOST_EXE="$<TARGET_FILE:oskvel-host>")
  add_dependencies(test_netlab_routes oskvel-host oskvel bacnet-sim)
  foreach(case ADeviceBehindAnIndependentRouterIsFoundReadAndRun ABbmdOnAnotherSubnetFindsTheDeviceThere)
    add_test(NAME test_netlab_routes_${case} COMMAND test_netlab_routes --gtest_filter=NetLabRoutes.${case})
    oskvel_test_properties(test_netlab_routes_${case})
    set_tests_properties(test_netlab_routes_${case} PROPERTIES TIMEOUT 1500 RESOURCE_LOCK bacnet_stack_routes)
  endforeach()
endif()
