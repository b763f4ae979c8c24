tavrel_test(test_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_messages.cpp LIBS qrv_messages LABELS sanitize)
tavrel_test(test_codec_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_codec_fuzz.cpp LIBS qrv_messages LABELS sanitize)
tavrel_test(test_senders SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_senders.cpp LIBS qrv_messages LABELS sanitize)
