# Precompiled headers for the test build (ZORVI_PCH): the library headers that nearly every file
# includes are parsed once for the program's modules and once for the tests, instead of in each of
# several hundred files. clang refuses a precompiled header whose macros or thread setting differ
# from the file's, so every file gets those that the headers were built with.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZORVI_PCH is made for clang")
endif()
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED FMT_SHARED SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL
                        SPDLOG_SHARED_LIB)
add_compile_options(-pthread)

set(ZORVI_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)
file(WRITE ${CMAKE_BINARY_DIR}/zorvi_pch_empty.cpp "")

add_library(zorvi_pch_program STATIC ${CMAKE_BINARY_DIR}/zorvi_pch_empty.cpp)
target_link_libraries(zorvi_pch_program PRIVATE asio fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json)
target_precompile_headers(zorvi_pch_program PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZORVI_PCH_DIR}/program.hpp>)
# Without the headers' modification times in it, the same precompiled header comes out of every
# checkout, so the compiler cache still knows the files that include it.
target_compile_options(zorvi_pch_program PRIVATE "SHELL:-Xclang -fno-pch-timestamp")

if(ZORVI_TESTS)
  find_package(GTest REQUIRED)
  add_library(zorvi_pch_tests STATIC ${CMAKE_BINARY_DIR}/zorvi_pch_empty.cpp)
  target_link_libraries(zorvi_pch_tests PRIVATE asio fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json GTest::gmock)
  target_precompile_headers(zorvi_pch_tests PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${ZORVI_PCH_DIR}/tests.hpp>)
  target_compile_options(zorvi_pch_tests PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
endif()
