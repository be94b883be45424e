# Helpers for test, fuzz and benchmark targets, so every folder declares them the same way.
# vorn_test(name SOURCES... LIBS...) builds a GoogleTest binary and registers its cases with ctest.
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Every *_race_test binary, so a ThreadSanitizer build compiles only what it runs.
if(NOT TARGET race_tests)
  add_custom_target(race_tests)
endif()

# Headers nearly every test includes, precompiled once per folder (see vorn_folder_tests).
set(VORN_PCH_MIN_TESTS 8)
set(VORN_TEST_PCH <gtest/gtest.h> <algorithm> <chrono> <filesystem> <functional> <map> <memory>
    <optional> <sstream> <string> <thread> <vector>)

function(vorn_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  # The same ceiling `make test` gives ctest: a multi-process catch-up with repeated kills takes
  # five minutes or more under ASan on a loaded two-core machine.
  set(props TIMEOUT 600)
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  # Cases are listed when ctest runs, not after each link: a tree that is only compiled (g++)
  # never starts its test binaries.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                       PROPERTIES ${props})
endfunction()

# Precompiled headers for a library's own sources, when the build uses them.
function(vorn_precompile target)
  if(VORN_PCH AND ARGN)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# A test takes its folder's precompiled header only if nothing was added to it after the folder
# made it: a library linked to one test alone may bring definitions or options the header was
# not made with (clang refuses the header then), so such a test parses its headers itself.
# Called once, at the end.
function(vorn_share_test_headers)
  get_property(tests GLOBAL PROPERTY VORN_PCH_TESTS)
  foreach(t IN LISTS tests)
    get_target_property(host ${t} VORN_PCH_HOST)
    set(same TRUE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(made_with ${t} VORN_PCH_LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(TARGET "${l}" AND NOT l IN_LIST made_with)
        set(same FALSE)
      endif()
    endforeach()
    foreach(p COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_target_property(now ${t} ${p})
      get_target_property(made_with ${t} VORN_PCH_${p})
      if(NOT "${now}" STREQUAL "${made_with}")
        set(same FALSE)
      endif()
    endforeach()
    if(same)
      target_precompile_headers(${t} REUSE_FROM ${host})
    endif()
  endforeach()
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
#                           PREFIX_<file>.<Suite>.<Case>; DIR/tests/support/*.cpp is compiled
#                           once and linked into each;
#                           *_race_test.cpp also carries the ctest label "tsan" (make test-tsan);
#                           the target PREFIX_tests builds all of a folder's test binaries
#   DIR/fuzz/*_fuzz.cpp     one fuzz target each; seeds in DIR/fuzz/corpus/<file>/ when present
# PCH lists headers to precompile (besides VORN_TEST_PCH for tests): only headers every file of
# the folder may see, since each of its files is compiled as if it included them first.
function(vorn_library name)
  cmake_parse_arguments(L "" "" "LIBS;PRIVATE_LIBS;PCH" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} ${srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  vorn_precompile(${name} ${L_PCH})
endfunction()

function(vorn_folder_tests prefix)
  cmake_parse_arguments(T "" "DIR" "LIBS;PCH" ${ARGN})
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
  set(dirs VORN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VORN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # The folder's tests share one precompiled header, made by a target of their own flags
  # (a reused header needs the same definitions and options); every test builds it first.
  # Making it costs about what parsing its headers costs six to eight tests, so a folder with
  # fewer tests than VORN_PCH_MIN_TESTS parses them in each.
  set(pch_host)
  list(LENGTH tests n_tests)
  if(VORN_PCH AND n_tests GREATER_EQUAL VORN_PCH_MIN_TESTS)
    set(pch_host ${prefix}_test_pch)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${pch_host}.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Only carries the precompiled header of the ${prefix} tests.\n")
    add_library(${pch_host} OBJECT ${stub})
    target_link_libraries(${pch_host} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${pch_host} PRIVATE ${dirs})
    target_precompile_headers(${pch_host} PRIVATE ${VORN_TEST_PCH} ${T_PCH})
  endif()
  set(support_lib)
  if(support)
    set(support_lib ${prefix}_test_support)
    add_library(${support_lib} OBJECT ${support})
    target_link_libraries(${support_lib} PUBLIC ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    target_compile_definitions(${support_lib} PRIVATE ${dirs})
    if(pch_host)
      target_precompile_headers(${support_lib} REUSE_FROM ${pch_host})
    endif()
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(labels)
    if(stem MATCHES "_race_test$")
      set(labels tsan)
    endif()
    vorn_test(${prefix}_${stem} SOURCES ${t} LIBS ${T_LIBS} ${support_lib} LABELS ${labels})
    add_dependencies(${prefix}_tests ${prefix}_${stem})
    if(labels)
      add_dependencies(race_tests ${prefix}_${stem})
    endif()
    target_compile_definitions(${prefix}_${stem} PRIVATE ${dirs})
    if(pch_host)
      # What the test has now is what the header was made with; see vorn_share_test_headers.
      foreach(p LINK_LIBRARIES COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
        get_target_property(v ${prefix}_${stem} ${p})
        set_property(TARGET ${prefix}_${stem} PROPERTY VORN_PCH_${p} "${v}")
      endforeach()
      set_property(TARGET ${prefix}_${stem} PROPERTY VORN_PCH_HOST ${pch_host})
      set_property(GLOBAL APPEND PROPERTY VORN_PCH_TESTS ${prefix}_${stem})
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
