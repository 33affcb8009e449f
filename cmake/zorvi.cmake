# zorvi_module(name SOURCES ... DEPS ...): one library target per module folder.
function(zorvi_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zorvi_${name} STATIC ${M_SOURCES})
  target_include_directories(zorvi_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvi_${name} PUBLIC ${M_DEPS})
  add_library(zorvi::${name} ALIAS zorvi_${name})
  if(ZORVI_PCH)
    target_precompile_headers(zorvi_${name} REUSE_FROM zorvi_pch_program)
  endif()
endfunction()

# zorvi_test(name SOURCES ... DEPS ... [TIMEOUT s]): a GoogleTest binary registered with CTest; the
# time limit (default 300 s) of each of its tests stands for a hang.
function(zorvi_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(ZORVI_PCH)
    target_precompile_headers(test_${name} REUSE_FROM zorvi_pch_tests)
  endif()
  if(ZORVI_TEST_UNITY)
    # A test file mostly repeats the headers and template instances of its neighbours: a batch of
    # four costs well under half of its files compiled apart.
    set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZORVI_TEST_UNITY})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# zorvi_test_alone(files ...): test files that keep out of the batches (ZORVI_TEST_UNITY) because
# their file-local helpers share names with those of other files of their binary.
function(zorvi_test_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# zorvi_missing_test(name reason): registers a test that cannot run here because a tool is not
# installed: skipped with the reason, failed under CI=true.
function(zorvi_missing_test name reason)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/missing.sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# zorvi_fuzz_coverage(TARGETS ... SOURCES ...): gives these targets or sources libFuzzer's coverage
# in the build that makes the fuzz targets; call it in the folder that defines them.
function(zorvi_fuzz_coverage)
  cmake_parse_arguments(F "" "" "TARGETS;SOURCES" ${ARGN})
  if(NOT ZORVI_FUZZ)
    return()
  endif()
  # clang takes no precompiled header made without the coverage into a file compiled with it.
  foreach(target ${F_TARGETS})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    set_target_properties(${target} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
  endforeach()
  if(F_SOURCES)
    set_source_files_properties(${F_SOURCES} PROPERTIES COMPILE_OPTIONS -fsanitize=fuzzer-no-link
                                SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Window tests run each on an Xvfb display of their own, with a home and a runtime folder of
# their own (tests/support/private_display.py), so they share nothing and need no lock. It starts
# the test's session bus itself (--bus ... --run), so that the bus's services see the same folders.
set(ZORVI_PRIVATE_DISPLAY /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/support/private_display.py)

# zorvi_window_test_properties(name timeout): what every window test has. A window test mostly
# waits on its page and its radio: all of them side by side used well under a core each, so ctest
# counts one as one. (Counted as two, the longest one, the instance test, waited for two free slots
# until every other test had been started.) A display that does not come up skips (77), and fails under CI=true. From
# ctest 3.27 a timeout stops the test with TERM first, so the wrapper takes its display down.
function(zorvi_window_test_properties name timeout)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} SKIP_RETURN_CODE 77
                       TIMEOUT_SIGNAL_NAME SIGTERM TIMEOUT_SIGNAL_GRACE_PERIOD 20)
endfunction()
