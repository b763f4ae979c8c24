# tavrel_library(<name> [INTERFACE] [SOURCES <files...>] [HEADERS <files...>] [PUBLIC <targets...>]
#                 [PRIVATE <targets...>])
#   A static library (or, with INTERFACE, a header-only target). Headers are included by their
#   path from the repository root ("link/core/qrv_frame.h"), so the root is its public include folder.
#   A header belongs to the library that compiles the .cpp of its name; HEADERS names the others
#   where a folder holds more than one library (scripts/check_layers.py reads them).
function(tavrel_library name)
  cmake_parse_arguments(L "INTERFACE" "" "SOURCES;HEADERS;PUBLIC;PRIVATE" ${ARGN})
  if(L_INTERFACE)
    add_library(${name} INTERFACE ${L_HEADERS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_PUBLIC})
  else()
    add_library(${name} STATIC ${L_SOURCES} ${L_HEADERS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  endif()
endfunction()

# tavrel_test(<name> SOURCES <files...> LIBS <targets...> [LABELS threads] [LIBUSB fake])
#   One GoogleTest executable, registered with ctest test by test. Every test runs in the plain
#   and the AddressSanitizer+UBSan passes; label "threads" adds it to the ThreadSanitizer pass.
#   LIBUSB fake links the scripted libusb of tests/fakes/libusb instead of the real one
#   (adapters/usb/CMakeLists.txt).
function(tavrel_test name)
  cmake_parse_arguments(T "" "LIBUSB" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_LIBUSB)
    set_target_properties(${name} PROPERTIES TAVREL_LIBUSB ${T_LIBUSB})
  endif()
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
