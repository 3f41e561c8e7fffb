# Test helpers. Test names start with their module ("url.", "context.", ...)
# and carry one of the labels unit, js, integration, e2e.
include(GoogleTest)
find_package(GTest REQUIRED)

# brimo_gtest(<module> SOURCES ... [LIBS ...] [LABEL unit] [TIMEOUT s])
# Builds <module>_tests and registers each of its test cases as "<module>.<Suite>.<Case>".
function(brimo_gtest module)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;TARGET" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_TARGET)
    set(T_TARGET ${module}_tests)
  endif()
  add_executable(${T_TARGET} ${T_SOURCES})
  target_link_libraries(${T_TARGET} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_TARGET}
    TEST_PREFIX "${module}."
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
