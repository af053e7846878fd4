# Link causes: the client's words for each fault, the LinkReport hook, the link settings check.
oskvel_add_test(test_bacnet_causes test_bacnet_causes.cpp)
target_link_libraries(test_bacnet_causes PRIVATE oskvel_device bacnet_codec)
