tavrel_test(test_cobs_crc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cobs_crc.cpp LIBS qrv_core LABELS sanitize)
tavrel_test(test_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame.cpp LIBS qrv_core LABELS sanitize)
