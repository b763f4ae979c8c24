tavrel_benchmark(bench_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_codec.cpp LIBS qrv_messages)
