tavrel_test(test_link_tx SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_tx.cpp LIBS qrv_core LABELS sanitize)
tavrel_test(test_link_rx SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_rx.cpp LIBS qrv_core LABELS sanitize)
tavrel_test(test_link_lossy SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_lossy.cpp LIBS qrv_core LABELS sanitize)
