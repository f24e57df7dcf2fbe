# Test helpers shared by every area.
#
#   dvr_unit_test(NAME SOURCES <files...> LIBS <targets...>)
#     a GoogleTest program in build/tests, each case a ctest entry labelled "unit"
#   dvr_e2e_test(NAME COMMAND <cmd...> [TIMEOUT s] [DEPENDS <targets...>])
#     a scenario on the virtual board, labelled "e2e"
#
# The target "unit_tests" builds every unit test program; the sanitizer build
# of ./test builds only that.

include(GoogleTest)
add_custom_target(unit_tests)

function(dvr_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DVR_TEST_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit TIMEOUT 120)
  add_dependencies(unit_tests ${name})
endfunction()

function(dvr_e2e_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;DEPENDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "DVR_BUILD=${CMAKE_BINARY_DIR};DVR_SOURCE=${CMAKE_SOURCE_DIR}")
endfunction()
