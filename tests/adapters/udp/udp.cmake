tavrel_test(test_udp_adapter SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_udp_adapter.cpp LIBS tavrel_udp LABELS sanitize)
