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

# The sanitizers instrument the program's own code. With TL_SANITIZE_TESTS
# OFF the test programs' own units (fixtures, assertions, fake servers) are
# compiled without instrumentation, which saves about a third of their compile
# time; they still link the sanitizer runtime, so every allocation and every
# call into the code under test is checked as before.
# TL_SANITIZE_CODE_FLAGS are further flags for the instrumented code only:
# CI configures this tree with the plain tree's build type and flags, so that
# the uninstrumented test units compile exactly as there and come from the
# compiler cache, and gives the instrumented code "-O0 -UNDEBUG" back.
# (Tests that must know whether they run under the sanitizers ask at run
# time: support/sanitizer.hpp.)
option(TL_SANITIZE_TESTS "With TL_SANITIZE, instrument the test programs' own code too" ON)
set(TL_SANITIZE_CODE_FLAGS "" CACHE STRING "With TL_SANITIZE, extra compile flags for the instrumented code")
if(TL_SANITIZE)
  separate_arguments(tl_sanitize_code_flags UNIX_COMMAND "${TL_SANITIZE_CODE_FLAGS}")
  set(tl_sanitize_compile -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
      ${tl_sanitize_code_flags})
  if(TL_SANITIZE_TESTS)
    add_compile_options(${tl_sanitize_compile})
  else()
    add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:TL_TEST_CODE>>>:${tl_sanitize_compile}>")
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# The libraries' sources are compiled a few at a time as one too: the units
# of one module include the same heavy headers (the coroutine and networking
# machinery, JSON, the module's own interfaces). A source that cannot share a
# unit sets SKIP_UNITY_BUILD_INCLUSION.
option(TL_UNITY_LIBS "Compile each library's sources in batches" ON)
set(TL_UNITY_LIB_BATCH 4 CACHE STRING "Sources per unit of a library with TL_UNITY_LIBS")

# tl_unity_library(<target>): a library of ours compiled in such batches.
function(tl_unity_library name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TL_UNITY_LIBS} UNITY_BUILD_BATCH_SIZE ${TL_UNITY_LIB_BATCH})
  if(TL_UNITY_LIBS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)  # as for the test programs, below
  endif()
endfunction()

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
  tl_unity_library(${name})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY TL_CORE_MODULES ${name})
endfunction()

set(tl_test_common_deps GTest::gtest GTest::gmock)

# The test programs' units are compiled a few at a time as one (CMake's
# unity build): each unit of a test program instantiates much the same
# templates (the coroutine and networking machinery, GoogleTest, JSON), and
# compiling them once per batch instead of once per file takes two thirds
# of the time or less (under a third for the command layer's tests). A
# source that cannot share a unit sets SKIP_UNITY_BUILD_INCLUSION.
option(TL_UNITY_TESTS "Compile each test program's sources in batches" ON)
set(TL_UNITY_TEST_BATCH 6 CACHE STRING "Sources per unit of a test program with TL_UNITY_TESTS")

# tl_test_program(<name> SOURCES ... DEPS ...)
# A GoogleTest executable with our warnings and the test flags, registered by
# the caller.
function(tl_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES TL_TEST_CODE ON UNITY_BUILD ${TL_UNITY_TESTS}
                                           UNITY_BUILD_BATCH_SIZE ${TL_UNITY_TEST_BATCH})
  target_compile_options(${name} PRIVATE ${TL_WARNINGS} ${tl_test_cxx_flags})
  if(TL_UNITY_TESTS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch every source is an included file, and GCC then takes a
    # test's own types (anonymous namespace, lambdas) inside a template's
    # coroutine frame for a header's type that uses them.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} ${tl_test_common_deps} GTest::gtest_main)
  if(DEFINED TL_TEST_ROOT)
    target_include_directories(${name} PRIVATE ${TL_TEST_ROOT})
  endif()
endfunction()

# tl_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
# A test program whose every test becomes a ctest entry.
function(tl_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  tl_test_program(${name} SOURCES ${T_SOURCES} DEPS ${T_DEPS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

include(GoogleTest)
