tavrel_test(test_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model.cpp LIBS tavrel_model LABELS sanitize)
