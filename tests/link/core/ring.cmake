tavrel_test(test_ring SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ring.cpp LIBS qrv_core LABELS sanitize)
tavrel_test(test_ring_stress SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ring_stress.cpp LIBS qrv_core LABELS sanitize threads)
