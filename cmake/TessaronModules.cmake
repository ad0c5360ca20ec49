# Shared build rules: warnings, determinism flags, module/test/bench/fuzz helpers.

add_library(tessaron_build_flags INTERFACE)
target_compile_options(tessaron_build_flags INTERFACE
  -Wall -Wextra
  # Scores, hashes and weights must be bit-identical on every node.
  -ffp-contract=off -fno-fast-math)
target_compile_definitions(tessaron_build_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
# -DTESSARON_LINKER=lld (or mold, gold): the linker every program links with.
set(TESSARON_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(TESSARON_LINKER)
  target_link_options(tessaron_build_flags INTERFACE -fuse-ld=${TESSARON_LINKER})
endif()

if(TESSARON_SANITIZE)
  target_compile_options(tessaron_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    # The checks dominate run time here, and -O1 compiles faster.
    $<$<NOT:$<CONFIG:Debug>>:-O1>
    # GCC's flow analysis under the sanitizers reports uninitialised reads
    # that cannot happen (in Boost.Multiprecision's constructors).
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(tessaron_build_flags INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    # clang 14's check of indirect call types cannot place its data in the
    # coroutine frames of Asio ("Cannot represent a difference across sections").
    target_compile_options(tessaron_build_flags INTERFACE -fno-sanitize=function)
  endif()
endif()
if(TESSARON_TSAN)
  if(TESSARON_SANITIZE OR TESSARON_FUZZ)
    message(FATAL_ERROR "TESSARON_TSAN cannot share a build with AddressSanitizer or the fuzz targets")
  endif()
  target_compile_options(tessaron_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(tessaron_build_flags INTERFACE -fsanitize=thread)
endif()
if(TESSARON_FUZZ)
  # Libraries get coverage instrumentation; the fuzz executables link the driver.
  target_compile_options(tessaron_build_flags INTERFACE -fsanitize=fuzzer-no-link,address)
  target_link_options(tessaron_build_flags INTERFACE -fsanitize=address)
endif()

# Adds every immediate and nested folder of DIR that holds a CMakeLists.txt,
# in sorted order. A folder's file never adds its own sub-folders.
function(tessaron_add_subdirs DIR)
  file(GLOB_RECURSE _lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_f IN LISTS _lists)
    get_filename_component(_d ${_f} DIRECTORY)
    add_subdirectory(${_d})
  endforeach()
endfunction()

# tessaron_module(<name> [GLOB] [SOURCES ...] [DEPS ...] [PUBLIC_DEPS ...]
#                  [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [PCH net])
# Creates tessaron_<name> (alias tessaron::<name>); headers are included as
# "<module>/<file>.h" from src/. DEPS are linked PRIVATE; a module whose
# headers include another module's headers lists it under PUBLIC_DEPS. The
# include check (cmake/check_includes.cmake) holds every file to these links.
# "PCH net" gives a module whose sources mostly include Asio/Beast the
# precompiled header set that holds them too.
function(tessaron_module NAME)
  cmake_parse_arguments(M "GLOB" "PCH" "SOURCES;DEPS;PUBLIC_DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(_t tessaron_${NAME})
  if(M_GLOB)
    file(GLOB _globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND M_SOURCES ${_globbed})
  endif()
  set(_pub)
  set(_priv)
  foreach(_d IN LISTS M_PUBLIC_DEPS)
    list(APPEND _pub tessaron_${_d})
  endforeach()
  foreach(_d IN LISTS M_DEPS)
    list(APPEND _priv tessaron_${_d})
  endforeach()
  if(M_SOURCES)
    add_library(${_t} STATIC ${M_SOURCES})
    target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_t} PUBLIC tessaron_build_flags ${M_PUBLIC_LIBS} ${_pub})
    target_link_libraries(${_t} PRIVATE ${M_PRIVATE_LIBS} ${_priv})
    tessaron_use_pch(${_t} lib ${M_PCH})
    tessaron_unity(${_t})
  else()
    # Header-only: everything it needs reaches its users.
    add_library(${_t} INTERFACE)
    target_include_directories(${_t} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_t} INTERFACE tessaron_build_flags ${M_PUBLIC_LIBS} ${_pub} ${_priv})
    set(M_PUBLIC_DEPS ${M_PUBLIC_DEPS} ${M_DEPS})
    set(M_DEPS)
  endif()
  add_library(tessaron::${NAME} ALIAS ${_t})
  file(RELATIVE_PATH _dir ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "," _pubtxt "${M_PUBLIC_DEPS}")
  string(REPLACE ";" "," _privtxt "${M_DEPS}")
  set_property(GLOBAL APPEND PROPERTY TESSARON_MODULE_GRAPH "${NAME}|${_dir}|${_pubtxt}|${_privtxt}")
endfunction()

# Writes the module graph and registers the include check as a test.
function(tessaron_write_module_graph)
  get_property(_rows GLOBAL PROPERTY TESSARON_MODULE_GRAPH)
  list(SORT _rows)
  string(REPLACE ";" "\n" _text "${_rows}")
  file(WRITE ${CMAKE_BINARY_DIR}/module_graph.txt "${_text}\n")
  if(TESSARON_TESTS)
    add_test(NAME module_includes
      COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_BINARY_DIR}/module_graph.txt
        -DSRC=${CMAKE_SOURCE_DIR}/src -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
    set_tests_properties(module_includes PROPERTIES LABELS "unit;sanitize")
    # The check must catch a planted wrong include.
    set(_fx ${CMAKE_SOURCE_DIR}/tests/cmake/include_check)
    add_test(NAME module_includes_catches_bad_include
      COMMAND ${CMAKE_COMMAND} -DGRAPH=${_fx}/graph.txt -DSRC=${_fx}/src
        -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake)
    set_tests_properties(module_includes_catches_bad_include PROPERTIES LABELS unit
      PASS_REGULAR_EXPRESSION "lo/a.cpp:3: includes \"hi/b.h\".*lo/a.h:2: includes \"mid/c.h\"")
  endif()
endfunction()

# The test programs' own code at -O1: the libraries they test are built as
# shipped, and the tests (half of the build) compile a fifth faster.
function(tessaron_test_flags TARGET)
  target_compile_options(${TARGET} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()

# Unity build: a library's or test program's sources compile as combined files
# of TESSARON_UNITY_BATCH each, which parse the project's headers and emit the
# shared inline code once per batch instead of once per file. A file left out
# (SKIP_UNITY_BUILD_INCLUSION) still compiles on its own.
option(TESSARON_UNITY "Compile libraries and test programs as combined batches of sources" OFF)
set(TESSARON_UNITY_BATCH 16 CACHE STRING "Sources per combined file under TESSARON_UNITY")
function(tessaron_unity TARGET)
  if(TESSARON_UNITY)
    set_target_properties(${TARGET} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TESSARON_UNITY_BATCH})
  endif()
endfunction()

# tessaron_unity_alone(<files...>): sources of the current folder that compile
# on their own, as their file-local helpers share names with another file's.
function(tessaron_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Precompiled headers: one set for the libraries (also used by benchmarks and
# fuzz targets), one for the test programs, each also with Asio and Beast for
# the networking code; each built once and reused by every target with the
# same flags. tessaron_use_pch(<target> lib|test [net])
option(TESSARON_PCH "Use precompiled headers" ON)
function(tessaron_use_pch TARGET KIND)
  if(NOT TESSARON_PCH)
    return()
  endif()
  set(_pch tessaron_pch_${KIND})
  if(ARGC GREATER 2 AND ARGV2)
    if(NOT ARGV2 STREQUAL "net")
      message(FATAL_ERROR "${TARGET}: unknown precompiled header set '${ARGV2}'")
    endif()
    set(_pch ${_pch}_${ARGV2})
  endif()
  if(NOT TARGET ${_pch})
    return()
  endif()
  target_precompile_headers(${TARGET} REUSE_FROM ${_pch})
endfunction()

# tessaron_pch_target(<name> <libs> HEADERS ...): an empty library that builds
# one precompiled header for others to reuse.
function(tessaron_pch_target NAME)
  cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
  file(WRITE ${CMAKE_BINARY_DIR}/pch/${NAME}.cpp "")
  add_library(${NAME} STATIC ${CMAKE_BINARY_DIR}/pch/${NAME}.cpp)
  target_link_libraries(${NAME} PUBLIC tessaron_build_flags)
  target_link_libraries(${NAME} PRIVATE ${P_LIBS})
  target_precompile_headers(${NAME} PRIVATE ${P_HEADERS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without input timestamps in the header, ccache can hand it out again.
    target_compile_options(${NAME} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

if(TESSARON_PCH)
  set(_pch_common <algorithm> <cstdint> <functional> <map> <memory> <optional> <set>
    <string> <string_view> <unordered_map> <utility> <variant> <vector>
    <boost/multiprecision/cpp_int.hpp>)
  # What the networking modules and their tests include most (measured: an
  # Asio/Beast file spends most of its time in these headers).
  set(_pch_net <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp>)
  find_package(Boost 1.81 REQUIRED)
  find_package(Threads REQUIRED)
  tessaron_pch_target(tessaron_pch_lib LIBS Boost::headers HEADERS ${_pch_common})
  tessaron_pch_target(tessaron_pch_lib_net LIBS Boost::headers Threads::Threads
    HEADERS ${_pch_common} ${_pch_net})
  if(TESSARON_TESTS)
    find_package(GTest REQUIRED)
    set(_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)
    tessaron_pch_target(tessaron_pch_test LIBS Boost::headers GTest::gtest GTest::gmock
      HEADERS ${_pch_common} ${_pch_gtest})
    tessaron_pch_target(tessaron_pch_test_net
      LIBS Boost::headers Threads::Threads GTest::gtest GTest::gmock
      HEADERS ${_pch_common} ${_pch_gtest} ${_pch_net})
    # A header is reused only under the flags it was built with.
    tessaron_test_flags(tessaron_pch_test)
    tessaron_test_flags(tessaron_pch_test_net)
  endif()
endif()

# tessaron_test(<name> [GLOB] [SOURCES ...] DEPS ... [LIBS ...] [SANITIZE] [PCH net]
#                [COST <n>]): one GoogleTest executable. SANITIZE marks the tests of
# modules that read outside input or run threads: the sanitizer pass builds and
# runs only those (target sanitize_tests, label "unit-sanitize").
function(tessaron_test NAME)
  cmake_parse_arguments(T "GLOB;SANITIZE" "PCH;COST" "SOURCES;DEPS;LIBS" ${ARGN})
  if(T_GLOB)
    file(GLOB _globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND T_SOURCES ${_globbed})
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(test_${NAME} ${T_SOURCES})
  target_link_libraries(test_${NAME} PRIVATE tessaron_build_flags GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  foreach(_d IN LISTS T_DEPS)
    target_link_libraries(test_${NAME} PRIVATE tessaron_${_d})
  endforeach()
  target_compile_definitions(test_${NAME} PRIVATE TESSARON_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  # Tests build big integers from temporaries in loops, where GCC's flow analysis
  # reports uninitialised reads inside Boost.Multiprecision that cannot happen.
  target_compile_options(test_${NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  tessaron_test_flags(test_${NAME})
  tessaron_use_pch(test_${NAME} test ${T_PCH})
  tessaron_unity(test_${NAME})
  # One label per test (discovered tests cannot carry a list): "-L unit"
  # selects both kinds, "-L sanitize" the second.
  set(_label unit)
  if(T_SANITIZE)
    set(_label unit-sanitize)
    add_dependencies(sanitize_tests test_${NAME})
  endif()
  # COST: ctest starts dearer tests first; a fresh clone has no timings of
  # its own, and a long test started last holds the run up alone.
  set(_cost)
  if(T_COST)
    set(_cost COST ${T_COST})
  endif()
  gtest_discover_tests(test_${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${_label} ${_cost})
endfunction()

# tessaron_bench(<name> SOURCES ... DEPS ... [PCH net] [COST <n>]
#                [SMOKE_ENV VAR=value ...]): a Google Benchmark program, also run
# once (minimal time) as a ctest smoke test labelled "bench" (COST as for
# tessaron_test), with SMOKE_ENV set for that run only.
function(tessaron_bench NAME)
  cmake_parse_arguments(B "" "PCH;COST" "SOURCES;DEPS;LIBS;SMOKE_ENV" ${ARGN})
  if(NOT B_SOURCES)
    return()
  endif()
  add_executable(bench_${NAME} ${B_SOURCES})
  target_link_libraries(bench_${NAME} PRIVATE tessaron_build_flags benchmark::benchmark benchmark::benchmark_main ${B_LIBS})
  foreach(_d IN LISTS B_DEPS)
    target_link_libraries(bench_${NAME} PRIVATE tessaron_${_d})
  endforeach()
  tessaron_use_pch(bench_${NAME} lib ${B_PCH})
  add_test(NAME bench_${NAME} COMMAND bench_${NAME} --benchmark_min_time=0.001)
  set_tests_properties(bench_${NAME} PROPERTIES LABELS bench)
  if(B_COST)
    set_tests_properties(bench_${NAME} PROPERTIES COST ${B_COST})
  endif()
  if(B_SMOKE_ENV)
    set_tests_properties(bench_${NAME} PROPERTIES ENVIRONMENT "${B_SMOKE_ENV}")
  endif()
endfunction()

# tessaron_fuzz(<name> SOURCES ... DEPS ... [PCH net]): a libFuzzer target;
# ctest runs it for a short bounded time over fuzz/corpus/<name>.
function(tessaron_fuzz NAME)
  cmake_parse_arguments(F "" "PCH" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(fuzz_${NAME} ${F_SOURCES})
  target_link_options(fuzz_${NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(fuzz_${NAME} PRIVATE tessaron_build_flags ${F_LIBS})
  foreach(_d IN LISTS F_DEPS)
    target_link_libraries(fuzz_${NAME} PRIVATE tessaron_${_d})
  endforeach()
  tessaron_use_pch(fuzz_${NAME} lib ${F_PCH})
  set(_corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${NAME})
  set(_work ${CMAKE_BINARY_DIR}/fuzz-work/${NAME})
  add_test(NAME fuzz_${NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
      sh -c "mkdir -p '${_work}' && exec '$<TARGET_FILE:fuzz_${NAME}>' -max_total_time=${TESSARON_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 '${_work}' '${_corpus}'")
  math(EXPR _timeout "${TESSARON_FUZZ_SECONDS} * 3 + 60")
  set_tests_properties(fuzz_${NAME} PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
  add_dependencies(fuzz_all fuzz_${NAME})
endfunction()

set(TESSARON_FUZZ_SECONDS 10 CACHE STRING "Seconds each fuzz target runs under ctest")
if(TESSARON_TESTS AND NOT TARGET sanitize_tests)
  add_custom_target(sanitize_tests)
endif()
if(TESSARON_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
  # The fuzz runs are ctest tests, also when the unit tests are off.
  enable_testing()
endif()
