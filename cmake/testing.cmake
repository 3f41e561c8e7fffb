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

# brimo_libfuzzer_clang(<var>)
# Sets <var> to the clang++ that can build libFuzzer targets with the
# address and undefined-behaviour sanitizers (the project builds with g++,
# so fuzz targets are built by clang++ directly), or to FALSE. Probed once.
function(brimo_libfuzzer_clang var)
  if(NOT DEFINED BRIMO_LIBFUZZER_CLANGXX)
    find_program(BRIMO_CLANGXX NAMES clang++ clang++-14)
    set(found FALSE)
    if(BRIMO_CLANGXX)
      set(probe_dir ${CMAKE_BINARY_DIR}/libfuzzer-probe)
      file(MAKE_DIRECTORY ${probe_dir})
      file(WRITE ${probe_dir}/probe.cpp
        "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
      execute_process(
        COMMAND ${BRIMO_CLANGXX} -fsanitize=fuzzer,address,undefined ${probe_dir}/probe.cpp -o ${probe_dir}/probe
        RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
      if(probe_rc EQUAL 0)
        set(found ${BRIMO_CLANGXX})
      endif()
    endif()
    set(BRIMO_LIBFUZZER_CLANGXX ${found} CACHE INTERNAL "clang++ able to build libFuzzer targets")
  endif()
  set(${var} ${BRIMO_LIBFUZZER_CLANGXX} PARENT_SCOPE)
endfunction()
