# Streams state from the simulated arm at 1 kHz and 4 kHz and sends realtime commands back.
# A plain program (its own main); needs the simulated arm of the test support library.
if(TARGET tavrel_sim_arm)
  tavrel_benchmark(bench_endpoint
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_endpoint.cpp
    LIBS qrv_endpoint tavrel_transport tavrel_sim_arm)
endif()
