tavrel_test(test_link_engine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_link_engine.cpp
  LIBS qrv_endpoint
  LABELS sanitize threads)
tavrel_test(test_endpoint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_endpoint_requests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_endpoint_lease.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_endpoint_streams.cpp
  LIBS qrv_endpoint tavrel_transport tavrel_sim_arm
  LABELS sanitize threads)
tavrel_test(test_endpoint_ticks
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_endpoint_ticks.cpp
  LIBS qrv_endpoint
  LABELS sanitize)
