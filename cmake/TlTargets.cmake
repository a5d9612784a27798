# Helpers shared by every module folder: warnings for our own code, the
# sanitizer switch, and one-line declarations of module libraries and tests.

set(TL_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# The fuzz build uses clang, whose warnings differ from the g++ gate; keep
# them visible but not fatal there.
if(TL_FUZZ)
  set(TL_WARNINGS -Wall -Wextra)
endif()
# g++ 12 reports false positives in libstdc++'s own headers at -O2 under -Werror,
# and pairs Asio's coroutine-frame allocation with the wrong delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TL_WARNINGS -Wno-error=maybe-uninitialized -Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-mismatched-new-delete)
endif()

# Extra compile flags for the test programs only, not for the code they test.
# CI builds them with -Og: the code under test keeps -O2, and the heavy test
# units compile in about 40% less time.
set(TL_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for the test programs (not the code they test)")
separate_arguments(tl_test_cxx_flags UNIX_COMMAND "${TL_TEST_CXX_FLAGS}")

if(TL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tl_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of our own code with our warnings. Include paths are
# rooted at the folder that holds the module tree (core/src, desktop/src).
function(tl_module name)
  cmake_parse_arguments(M "" "ROOT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  if(NOT M_ROOT)
    if(DEFINED TL_MODULE_ROOT)
      set(M_ROOT ${TL_MODULE_ROOT})
    else()
      set(M_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
  endif()
  target_include_directories(${name} PUBLIC ${M_ROOT})
  target_compile_options(${name} PRIVATE ${TL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TL_CORE_MODULES ${name})
endfunction()

# Every test program compiles against one precompiled header of the large
# third-party headers they all include (GoogleTest, Asio, JSON, fmt): parsing
# those took three to five seconds of each test unit. The header is built
# once, by the object library below, with the test programs' own flags; a
# unit whose flags differ falls back to reading the headers (the compiler
# warns), never to a wrong build.
set(tl_test_common_deps tl_asio nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
set(tl_test_pch_source ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
function(tl_test_pch)
  add_library(tl_test_pch OBJECT ${tl_test_pch_source})
  target_precompile_headers(tl_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
                            <boost/asio.hpp> <filesystem> <string> <vector> <map> <chrono> <thread>)
  target_compile_options(tl_test_pch PRIVATE ${TL_WARNINGS} ${tl_test_cxx_flags})
  target_link_libraries(tl_test_pch PRIVATE ${tl_test_common_deps})
endfunction()

# tl_test_program(<name> SOURCES ... DEPS ... [OWN_FLAGS])
# A GoogleTest executable with our warnings and the test flags, registered by
# the caller. OWN_FLAGS: the program's dependencies change the predefined
# macros (GLib's -pthread defines _REENTRANT), so the shared header cannot
# serve it.
function(tl_test_program name)
  cmake_parse_arguments(T "OWN_FLAGS" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET tl_test_pch)
    tl_test_pch()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${TL_WARNINGS} ${tl_test_cxx_flags} -Winvalid-pch -Wno-error=invalid-pch)
  target_link_libraries(${name} PRIVATE ${T_DEPS} ${tl_test_common_deps} GTest::gtest_main)
  if(NOT T_OWN_FLAGS)
    target_precompile_headers(${name} REUSE_FROM tl_test_pch)
  endif()
  if(DEFINED TL_TEST_ROOT)
    target_include_directories(${name} PRIVATE ${TL_TEST_ROOT})
  endif()
endfunction()

# tl_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [OWN_FLAGS])
# A test program whose every test becomes a ctest entry.
function(tl_test name)
  cmake_parse_arguments(T "OWN_FLAGS" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(own)
  if(T_OWN_FLAGS)
    set(own OWN_FLAGS)
  endif()
  tl_test_program(${name} SOURCES ${T_SOURCES} DEPS ${T_DEPS} ${own})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

include(GoogleTest)
