tavrel_test(test_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_records.cpp LIBS tavrel_sdk_exceptions LABELS sanitize)
