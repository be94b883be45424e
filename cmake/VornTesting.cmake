# Helpers for test, fuzz and benchmark targets, so every folder declares them the same way.
# vorn_test(name SOURCES... LIBS...) builds a GoogleTest binary and registers its cases with ctest.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Every *_race_test binary, so a ThreadSanitizer build compiles only what it runs.
if(NOT TARGET race_tests)
  add_custom_target(race_tests)
endif()

function(vorn_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# A fuzz target is a libFuzzer binary when the compiler is clang; ctest runs it for a bounded
# time over its seed corpus. Under another compiler it replays the seeds only.
function(vorn_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              $<TARGET_FILE:${name}> -max_total_time=${F_SECONDS} -rss_limit_mb=2048
              -max_len=65536 -print_final_stats=0 ${work} ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
    add_custom_command(TARGET ${name} POST_BUILD COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}> ${F_CORPUS})
  endif()
endfunction()

function(vorn_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(benchmark_FOUND)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  endif()
endfunction()

# Folder conventions, so adding a file never means editing a CMakeLists.txt:
#   DIR/*.cpp               the library (main.cpp excluded)
#   DIR/tests/*_test.cpp    one GoogleTest binary each, named PREFIX_<file>; its cases run as
#                           PREFIX_<file>.<Suite>.<Case>; DIR/tests/support/*.cpp is linked in;
#                           *_race_test.cpp also carries the ctest label "tsan" (make test-tsan);
#                           the target PREFIX_tests builds all of a folder's test binaries
#   DIR/fuzz/*_fuzz.cpp     one fuzz target each; seeds in DIR/fuzz/corpus/<file>/ when present
function(vorn_library name)
  cmake_parse_arguments(L "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} ${srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

function(vorn_folder_tests prefix)
  cmake_parse_arguments(T "" "DIR" "LIBS" ${ARGN})
  if(NOT VORN_TESTS)
    return()
  endif()
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${T_DIR}/tests/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${T_DIR}/tests/support/*.cpp)
  if(NOT TARGET ${prefix}_tests)
    add_custom_target(${prefix}_tests)
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(labels)
    if(stem MATCHES "_race_test$")
      set(labels tsan)
    endif()
    vorn_test(${prefix}_${stem} SOURCES ${t} ${support} LIBS ${T_LIBS} LABELS ${labels})
    add_dependencies(${prefix}_tests ${prefix}_${stem})
    if(labels)
      add_dependencies(race_tests ${prefix}_${stem})
    endif()
    target_compile_definitions(${prefix}_${stem} PRIVATE
      VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${T_DIR}/fuzz/*_fuzz.cpp)
  foreach(f ${fuzzers})
    get_filename_component(stem ${f} NAME_WE)
    set(corpus ${T_DIR}/fuzz/corpus/${stem})
    if(EXISTS ${corpus})
      vorn_fuzz(${prefix}_${stem} SOURCES ${f} LIBS ${T_LIBS} CORPUS ${corpus})
    else()
      vorn_fuzz(${prefix}_${stem} SOURCES ${f} LIBS ${T_LIBS})
    endif()
  endforeach()
endfunction()
