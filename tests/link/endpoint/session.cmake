tavrel_test(test_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session.cpp
            LIBS qrv_endpoint LABELS sanitize)
tavrel_test(test_calls SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_calls.cpp
            LIBS qrv_endpoint LABELS sanitize)
