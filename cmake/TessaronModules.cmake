# Shared build rules: warnings, determinism flags, module/test/bench/fuzz helpers.

add_library(tessaron_build_flags INTERFACE)
target_compile_options(tessaron_build_flags INTERFACE
  -Wall -Wextra
  # Scores, hashes and weights must be bit-identical on every node.
  -ffp-contract=off -fno-fast-math)
target_compile_definitions(tessaron_build_flags INTERFACE
  TESSARON_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_NO_DEPRECATED)

if(TESSARON_SANITIZE)
  target_compile_options(tessaron_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tessaron_build_flags INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    # clang 14's check of indirect call types cannot place its data in the
    # coroutine frames of Asio ("Cannot represent a difference across sections").
    target_compile_options(tessaron_build_flags INTERFACE -fno-sanitize=function)
  endif()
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

# tessaron_module(<name> SOURCES ... [DEPS ...] [PUBLIC_LIBS ...])
# Creates tessaron_<name> (alias tessaron::<name>); headers are included as
# "<module>/<file>.h" from src/.
function(tessaron_module NAME)
  cmake_parse_arguments(M "GLOB" "" "SOURCES;DEPS;PUBLIC_LIBS" ${ARGN})
  set(_t tessaron_${NAME})
  if(M_GLOB)
    file(GLOB _globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND M_SOURCES ${_globbed})
  endif()
  if(M_SOURCES)
    add_library(${_t} STATIC ${M_SOURCES})
    target_include_directories(${_t} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_t} PUBLIC tessaron_build_flags ${M_PUBLIC_LIBS})
    foreach(_d IN LISTS M_DEPS)
      target_link_libraries(${_t} PUBLIC tessaron_${_d})
    endforeach()
  else()
    add_library(${_t} INTERFACE)
    target_include_directories(${_t} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_t} INTERFACE tessaron_build_flags ${M_PUBLIC_LIBS})
    foreach(_d IN LISTS M_DEPS)
      target_link_libraries(${_t} INTERFACE tessaron_${_d})
    endforeach()
  endif()
  add_library(tessaron::${NAME} ALIAS ${_t})
endfunction()

# tessaron_test(<name> SOURCES ... DEPS ...): one GoogleTest executable.
function(tessaron_test NAME)
  cmake_parse_arguments(T "GLOB" "" "SOURCES;DEPS;LIBS" ${ARGN})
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
  gtest_discover_tests(test_${NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# tessaron_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program,
# also run once (minimal time) as a ctest smoke test labelled "bench".
function(tessaron_bench NAME)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT B_SOURCES)
    return()
  endif()
  add_executable(bench_${NAME} ${B_SOURCES})
  target_link_libraries(bench_${NAME} PRIVATE tessaron_build_flags benchmark::benchmark benchmark::benchmark_main ${B_LIBS})
  foreach(_d IN LISTS B_DEPS)
    target_link_libraries(bench_${NAME} PRIVATE tessaron_${_d})
  endforeach()
  add_test(NAME bench_${NAME} COMMAND bench_${NAME} --benchmark_min_time=0.001)
  set_tests_properties(bench_${NAME} PROPERTIES LABELS bench)
endfunction()

# tessaron_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target; ctest runs
# it for a short bounded time over fuzz/corpus/<name>.
function(tessaron_fuzz NAME)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(fuzz_${NAME} ${F_SOURCES})
  target_link_options(fuzz_${NAME} PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(fuzz_${NAME} PRIVATE tessaron_build_flags ${F_LIBS})
  foreach(_d IN LISTS F_DEPS)
    target_link_libraries(fuzz_${NAME} PRIVATE tessaron_${_d})
  endforeach()
  set(_corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${NAME})
  set(_work ${CMAKE_BINARY_DIR}/fuzz-work/${NAME})
  add_test(NAME fuzz_${NAME}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
      sh -c "mkdir -p '${_work}' && exec '$<TARGET_FILE:fuzz_${NAME}>' -max_total_time=20 -rss_limit_mb=2048 -timeout=10 '${_work}' '${_corpus}'")
  set_tests_properties(fuzz_${NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  add_dependencies(fuzz_all fuzz_${NAME})
endfunction()

if(TESSARON_FUZZ AND NOT TARGET fuzz_all)
  add_custom_target(fuzz_all)
  # The fuzz runs are ctest tests, also when the unit tests are off.
  enable_testing()
endif()
