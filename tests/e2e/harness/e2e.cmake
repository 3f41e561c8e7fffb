# End-to-end tests. Include this file by path from any tests/e2e/<module>/
# CMakeLists.txt (the folders are added in sorted order, so it may come
# before tests/e2e/harness/CMakeLists.txt):
#
#   include(${CMAKE_SOURCE_DIR}/tests/e2e/harness/e2e.cmake)
#   brimo_e2e_test(<module> SOURCES a_test.cpp ... [LIBS ...] [TIMEOUT s] [ENV VAR=value ...])
#
# Only in a build with BRIMO_E2E ON (scripts/build.sh e2e): builds
# e2e_<module>_tests linked with brimo_e2e_fixture and GoogleTest (with
# gtest_main), and registers each test case as "<module>.<Suite>.<Case>"
# with the label e2e. Every case runs alone in tests/e2e/harness/sandbox.sh,
# so each has its own namespaces, X display, D-Bus session and keyring and
# cases can run in parallel.
include_guard(GLOBAL)
include(GoogleTest)

set(BRIMO_E2E_HARNESS_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "the e2e harness folder")

function(brimo_e2e_test module)
  if(NOT BRIMO_E2E)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "brimo_e2e_test(${module}): SOURCES is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 240)
  endif()
  string(MAKE_C_IDENTIFIER "e2e_${module}_tests" target)
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} brimo_e2e_fixture
                        GTest::gmock GTest::gtest GTest::gtest_main)
  # The test environment goes through env(1) in front of the sandbox: CTest
  # test properties cannot carry a list through gtest_discover_tests.
  set(emulator /usr/bin/env
    BRIMO_E2E_MODULE=${module}
    BRIMO_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts
    BRIMO_E2E_CACHE_DIR=${CMAKE_BINARY_DIR}/e2e-cache
    ${T_ENV}
    ${BRIMO_E2E_HARNESS_DIR}/sandbox.sh)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  # The shell is built before its tests when it is part of the build.
  if(TARGET brimo-vendra)
    add_dependencies(${target} brimo-vendra)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${module}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS e2e TIMEOUT ${T_TIMEOUT})
endfunction()
