# tavrel_test(<name> SOURCES <files...> LIBS <targets...> [LABELS sanitize threads])
#   One GoogleTest executable, registered with ctest test by test.
#   Label "sanitize": also runs under AddressSanitizer and UndefinedBehaviorSanitizer.
#   Label "threads": also runs under ThreadSanitizer.
function(tavrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  include(GoogleTest)
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

# tavrel_benchmark(<name> SOURCES <files...> LIBS <targets...>)
function(tavrel_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
