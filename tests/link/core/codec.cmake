tavrel_test(test_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_codec.cpp LIBS qrv_core LABELS sanitize)
