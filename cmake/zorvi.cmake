# zorvi_module(name SOURCES ... DEPS ...): one library target per module folder.
function(zorvi_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zorvi_${name} STATIC ${M_SOURCES})
  target_include_directories(zorvi_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zorvi_${name} PUBLIC ${M_DEPS})
  add_library(zorvi::${name} ALIAS zorvi_${name})
endfunction()

# zorvi_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(zorvi_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# zorvi_missing_test(name reason): registers a test that cannot run here because a tool is not
# installed: skipped with the reason, failed under CI=true.
function(zorvi_missing_test name reason)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/missing.sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
