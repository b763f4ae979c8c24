tavrel_test(test_udp_transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_udp_transport.cpp LIBS tavrel_transport LABELS sanitize)
