# Call tables, latest-value buffer and command outbox.
tavrel_test(test_rpcc SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rpcc.cpp LIBS qrv_core LABELS sanitize)
tavrel_test(test_rpcs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rpcs.cpp LIBS qrv_core LABELS sanitize)
tavrel_test(test_latest SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_latest.cpp LIBS qrv_core
            LABELS sanitize threads)
tavrel_test(test_outbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_outbox.cpp LIBS qrv_core
            LABELS sanitize)
