# Helpers for test, fuzz and benchmark targets, so every folder declares them the same way.
# vorn_folder_tests(PREFIX LIBS...) builds a folder's test binaries and registers each file's cases.
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Extra compile options for test, fuzz-replay and benchmark code alone. The g++ tree, which only
# compiles them (its memory tests measure the processes they start), takes -Og: its flow warnings
# fall on the libraries and programs, optimised as users get them, and its build takes a quarter less.
set(VORN_TEST_CODE_OPTIONS "" CACHE STRING "Compile options for test, fuzz and benchmark code only")

# Every binary of *_race_test files, so a ThreadSanitizer build compiles only what it runs.
if(NOT TARGET race_tests)
  add_custom_target(race_tests)
endif()

# How many files of a target one translation unit takes in a unity build: all of them (0). They
# share the coroutine, JSON and GoogleTest code each would otherwise generate and optimise on its
# own; a folder's tests in one unit take about 60% of the CPU time they took eight files at a time
# under clang+ASan and 75% under g++ -O2, at under 2 GB of memory per unit. Their file-local
# names must then differ, which is why each test file keeps its code in a namespace of its own and
# the core's C-style files, with their like-named static helpers, stay apart.
set(VORN_UNITY_BATCH 0)

function(vorn_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORN_UNITY_BATCH})
  # g++ takes the included sources for headers and warns of their file-local types in a class's
  # bases or members, a risk only where a header reaches several translation units.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# A GoogleTest binary made of one or more test files.
function(vorn_test_binary name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  vorn_unity(${name})
endfunction()

# The entries that take about a minute or more under ASan+UBSan on two cores (make test's pass,
# two at a time): seconds of wall time, and into how many processes an entry's cases are dealt.
# They start first, longest first (COST), as a fresh tree has no measured costs to order by:
# started late, one ran on alone at the end. A file whose cases take minutes each is dealt out, so
# that it never ties up one slot for many minutes. Measure again when an entry's time changes much.
set(VORN_TEST_TIMES
  # entry                                  wall  processes
  "core_ice_upgrade_net_test                 760          8"
  "core_peer_link_test                       319          1"
  "appbase_harness_convergence_test          199          1"
  "appbase_harness_catch_up_test             174          1"
  "dht_swarm_test                            167          1"
  "core_relay_stall_net_test                 143          1"
  "dashboard_peer_services_memory_test       139          1"
  "core_contact_request_test                 137          1"
  "appbase_harness_waiting_test              133          1"
  "core_peer_exchange_test                   125          1"
  "core_dht_presence_net_test                124          1"
  "store_engine_store_apply_test             114          1"
  "appbase_harness_verdicts_test             103          1"
  "appbase_harness_clock_test                 98          1"
  "core_app_protocol_test                     97          1"
  "dashboard_backend_memory_test              93          1"
  "dashboard_sync_contact_floods_test         90          1"
  "appbase_harness_sync_contacts_test         73          1"
  "core_nearby_net_test                       70          1"
  "appbase_harness_signals_test               68          1"
  "dashboard_directory_link_test              68          1"
  "dashboard_core_link_test                   66          1"
  "appbase_debug_endpoints_test               63          1"
  "dashboard_window_process_test              63          1"
  "sdk_sync_pull_test                         56          1"
)

# Sets, in the caller, cost_var to the entry's wall time per process ("" when not measured) and
# processes_var to how many processes share its cases.
function(vorn_test_schedule name cost_var processes_var)
  set(cost "")
  set(processes 1)
  foreach(row IN LISTS VORN_TEST_TIMES)
    string(REGEX MATCHALL "[^ ]+" f "${row}")
    list(GET f 0 entry)
    if(entry STREQUAL name)
      list(GET f 1 wall)
      list(GET f 2 processes)
      math(EXPR cost "${wall} / ${processes}")
    endif()
  endforeach()
  set(${cost_var} ${cost} PARENT_SCOPE)
  set(${processes_var} ${processes} PARENT_SCOPE)
endfunction()

# Registers the cases of one test file, compiled into binary, as one test, <name>: the file's own
# TEST lines say which of the binary's cases are its, and they run in one process of the binary
# (or, where VORN_TEST_TIMES deals them out to k processes, as tests <name>_1 … <name>_k).
# A sanitized process costs nearly a CPU-second to start and to scan for leaks at its exit, more
# than most cases take: a process per case made the tests use a third more CPU. Leaks are still
# checked at the exit, for the file's cases together. One case alone: run the binary with
# --gtest_filter=Suite.Case.
function(vorn_test_file_cases name binary file)
  cmake_parse_arguments(T "" "" "LABELS" ${ARGN})
  file(STRINGS ${file} heads REGEX "^ *TEST(_F|_P)? *\\(")
  set(cases)
  foreach(h IN LISTS heads)
    string(REGEX MATCH "TEST(_F|_P)? *\\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+)" m "${h}")
    if(CMAKE_MATCH_1 STREQUAL "_P")
      list(APPEND cases "*/${CMAKE_MATCH_2}.${CMAKE_MATCH_3}/*")
    else()
      list(APPEND cases "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
    endif()
  endforeach()
  if(NOT cases)
    message(FATAL_ERROR "${file} declares no TEST, TEST_F or TEST_P on a line of its own")
  endif()
  list(LENGTH cases n)
  list(JOIN cases ":" filter)
  vorn_test_schedule(${name} cost processes)
  # Ten minutes, which a multi-process catch-up with repeated kills may take under ASan on a
  # loaded two-core machine, and a minute more for each case. A filter that matches nothing (a
  # case renamed by a macro) fails instead of passing empty.
  math(EXPR timeout "600 + 60 * ${n}")
  set(parts ${name})
  if(processes GREATER 1)
    # GoogleTest deals the file's cases out in turn, so each process runs its share.
    set(parts)
    foreach(i RANGE 1 ${processes})
      list(APPEND parts ${name}_${i})
    endforeach()
  endif()
  set(shard 0)
  foreach(part IN LISTS parts)
    add_test(NAME ${part} COMMAND ${binary} --gtest_filter=${filter})
    set_tests_properties(${part} PROPERTIES TIMEOUT ${timeout} FAIL_REGULAR_EXPRESSION "0 tests from 0 test suites ran")
    if(processes GREATER 1)
      set_tests_properties(${part} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${processes};GTEST_SHARD_INDEX=${shard}")
      math(EXPR shard "${shard} + 1")
    endif()
    if(cost)
      set_tests_properties(${part} PROPERTIES COST ${cost})
    endif()
    if(T_LABELS)
      set_tests_properties(${part} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endforeach()
endfunction()

# Precompiled headers for a library's own sources, when the build uses them.
function(vorn_precompile target)
  if(VORN_PCH AND ARGN)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# libFuzzer's coverage hooks go into the libraries a fuzz target links (its callees), and nowhere
# else: tests and the programs' own code gain nothing from them and compile a third slower.
# Called once, after every folder has declared its targets.
function(vorn_cover_fuzzed_libraries)
  if(NOT VORN_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(todo GLOBAL PROPERTY VORN_FUZZ_TARGETS)
  set(seen)
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(ilibs ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS libs ilibs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(TARGET "${l}")
        get_target_property(aliased ${l} ALIASED_TARGET)
        if(aliased)
          set(l ${aliased})
        endif()
        if(NOT l IN_LIST seen)
          list(APPEND seen ${l})
          list(APPEND todo ${l})
        endif()
      endif()
    endforeach()
  endwhile()
  foreach(l IN LISTS seen)
    get_target_property(imported ${l} IMPORTED)
    get_target_property(type ${l} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      target_compile_options(${l} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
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
    set_property(GLOBAL APPEND PROPERTY VORN_FUZZ_TARGETS ${name})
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
    # The replayer's main() is the same for every target, so it is compiled once.
    if(NOT TARGET vorn_fuzz_replay)
      add_library(vorn_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
    endif()
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE ${VORN_TEST_CODE_OPTIONS})
    target_link_libraries(${name} PRIVATE ${F_LIBS} vorn_fuzz_replay)
    add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}> ${F_CORPUS})
  endif()
endfunction()

function(vorn_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(benchmark_FOUND)
    add_executable(${name} ${B_SOURCES})
    target_compile_options(${name} PRIVATE ${VORN_TEST_CODE_OPTIONS})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  endif()
endfunction()

# Folder conventions, so adding a file never means editing a CMakeLists.txt:
#   DIR/*.cpp               the library (main.cpp excluded)
#   DIR/tests/*_test.cpp    the folder's tests, compiled together into one binary, PREFIX_suite,
#                           so each file keeps its code in a namespace named after the file; the
#                           cases of DIR/tests/<file>.cpp still run as one test, PREFIX_<file>;
#                           DIR/tests/support/*.cpp is compiled once and linked into each binary;
#                           *_race_test.cpp go into PREFIX_race_suite instead, with the ctest label
#                           "tsan" (make test-tsan); *_memory_test.cpp have the label "memory", which
#                           make test also runs from the g++ build; a file with its own main() is a binary of its
#                           own, PREFIX_<file>; the target PREFIX_tests builds all of them
#   DIR/fuzz/*_fuzz.cpp     one fuzz target each; seeds in DIR/fuzz/corpus/<file>/ when present
# UNITY compiles the library's files a few at a time (see VORN_UNITY_BATCH).
function(vorn_library name)
  cmake_parse_arguments(L "UNITY" "" "LIBS;PRIVATE_LIBS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} ${srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  vorn_precompile(${name} ${L_PCH})
  if(L_UNITY)
    vorn_unity(${name})
  endif()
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
  set(libs ${T_LIBS})
  if(support)
    add_library(${prefix}_test_support OBJECT ${support})
    target_link_libraries(${prefix}_test_support PUBLIC ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    list(APPEND libs ${prefix}_test_support)
  endif()
  set(plain)
  set(race)
  set(binaries ${prefix}_test_support)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    file(STRINGS ${t} own_main REGEX "^int main\\(")
    if(own_main)
      vorn_test_binary(${prefix}_${stem} SOURCES ${t} LIBS ${libs})
      vorn_test_file_cases(${prefix}_${stem} ${prefix}_${stem} ${t})
      add_dependencies(${prefix}_tests ${prefix}_${stem})
      list(APPEND binaries ${prefix}_${stem})
    elseif(stem MATCHES "_race_test$")
      list(APPEND race ${t})
    else()
      list(APPEND plain ${t})
    endif()
  endforeach()
  foreach(kind suite race_suite)
    set(files ${plain})
    set(labels)
    if(kind STREQUAL "race_suite")
      set(files ${race})
      set(labels tsan)
    endif()
    if(NOT files)
      continue()
    endif()
    vorn_test_binary(${prefix}_${kind} SOURCES ${files} LIBS ${libs})
    list(APPEND binaries ${prefix}_${kind})
    add_dependencies(${prefix}_tests ${prefix}_${kind})
    if(labels)
      add_dependencies(race_tests ${prefix}_${kind})
    endif()
    foreach(t ${files})
      get_filename_component(stem ${t} NAME_WE)
      set(file_labels ${labels})
      # What memory costs is read again from the plain build (make test): there glibc's trimming and
      # the kernel's pages are what users get, which the sanitizer's allocator stands in for.
      if(stem MATCHES "_memory_test$")
        list(APPEND file_labels memory)
      endif()
      vorn_test_file_cases(${prefix}_${stem} ${prefix}_${kind} ${t} LABELS ${file_labels})
    endforeach()
  endforeach()
  set(dirs VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  foreach(target ${binaries})
    if(TARGET ${target})
      target_compile_definitions(${target} PRIVATE ${dirs})
      target_compile_options(${target} PRIVATE ${VORN_TEST_CODE_OPTIONS})
    endif()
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
