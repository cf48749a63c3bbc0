# Helpers that keep each folder's build to one line: sources and tests are found by glob,
# so adding a file never means editing a CMakeLists.

include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/device_groups.cmake)

set(ZQ_LIBRARIES "")
set(ZQ_TOP_LIBRARY "")

function(zq_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  zq_unity_sources(units zq_${name} ${srcs})
  add_library(zq_${name} STATIC ${units})
  set_target_properties(zq_${name} PROPERTIES ZQ_SOURCES "${srcs}")
  zq_pch(zq_${name} library ${ZQ_PCH_COMMON})
  # A library's headers are reached as "<name>/x.h" through a folder that holds only them, and
  # a library sees the folders of what it links (its DEPS, and theirs): including a header of a
  # library above it, or beside it, fails to compile.
  set(inc ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${inc})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${name} ${inc}/${name} SYMBOLIC)
  target_include_directories(zq_${name} PUBLIC ${inc})
  target_link_libraries(zq_${name} PUBLIC ${ARG_DEPS})
  if(ZQ_BUILD_FUZZERS)
    # libFuzzer steers by the coverage counters of the code it runs, and almost all of that code
    # is in the libraries: without counters there it sees little beyond the target's own file.
    target_compile_options(zq_${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(zq_${name} INTERFACE -fsanitize=fuzzer-no-link)
  endif()
  set(ZQ_LIBRARIES ${ZQ_LIBRARIES} ${name} PARENT_SCOPE)
  set(ZQ_TOP_LIBRARY zq_${name} PARENT_SCOPE)
endfunction()

# Precompiled headers, with clang only: the standard, fmt, JSON and tl::expected headers that
# most files include, and for test code GoogleTest and GoogleMock, parsed once per target rather
# than once per file. Clang reads only what a file uses from its precompiled header, and a test
# file compiles in about 60% of the CPU time (a library file in 60 to 85%). g++ maps the whole
# header (100 to 180 MB with debug information) into every compile and gained nothing, so the g++
# build goes without. They hold only headers from outside the repository, so a change to one of
# ours rebuilds no more than before. Targets of one kind (libraries, test drivers, test
# executables) are compiled with the same flags, so the first of each kind builds the header and
# the others reuse it: building one per target cost a tenth of a clang tree's compile time. A
# target of one or two files gets none. cmake/ccache_launch.sh keeps the compiler cache working on
# them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  set(ZQ_PCH ON)
else()
  set(ZQ_PCH OFF)
endif()
set(ZQ_PCH_COMMON <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring>
    <deque> <functional> <limits> <map> <memory> <mutex> <optional> <span> <string>
    <string_view> <thread> <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>
    <tl/expected.hpp>)
# Test code reaches tests/support/test_paths.h through its precompiled header, which must come
# first in a file; it is named by its place under tests/ so that the header CMake generates is the
# same in every checkout.
set(ZQ_PCH_TESTS ${ZQ_PCH_COMMON} <filesystem> <fstream> <sstream> <gtest/gtest.h>
    <gmock/gmock.h> <support/test_paths.h>)
function(zq_pch target kind) # target, kind of target, headers...
  # Counted before unity batches (ZQ_SOURCES) join them.
  get_target_property(srcs ${target} ZQ_SOURCES)
  if(NOT srcs)
    get_target_property(srcs ${target} SOURCES)
  endif()
  list(LENGTH srcs nsrcs)
  if(ZQ_PCH AND nsrcs GREATER 2)
    get_property(first GLOBAL PROPERTY ZQ_PCH_OF_${kind})
    if(first)
      target_precompile_headers(${target} REUSE_FROM ${first})
    else()
      target_precompile_headers(${target} PRIVATE ${ARGN})
      set_property(GLOBAL PROPERTY ZQ_PCH_OF_${kind} ${target})
    endif()
    # Without its build time inside, a header made again from the same sources and flags is the
    # same, and the objects built on it stay valid (cmake/ccache_launch.sh keys them on what the
    # header was made from, never caches the header itself).
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
    set_target_properties(${target} PROPERTIES ZQ_HAS_PCH ON)
  endif()
endfunction()

# Code that only drives tests (tests, test tools, fuzz targets) is compiled at -Og in the optimised
# builds: the libraries it tests keep their -O2, and the test code, which is most of what a build
# compiles, costs about half the compile time at -Og.
function(zq_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endfunction()

# A developer driver built with the tests and never installed: tests/drivers/<tool>.cpp holds its
# main, and every tests/drivers/<tool>_<group>.cpp adds one group of subcommands, so a new group is
# a new file. The tests of the libraries named after USED_BY run it through the path in the
# macro ZQ_<TOOL> (for svcmodel, ZQ_SVCMODEL).
function(zq_test_tool tool)
  cmake_parse_arguments(ARG "" "" "DEPS;USED_BY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/drivers/${tool}.cpp
       ${CMAKE_SOURCE_DIR}/tests/drivers/${tool}_*.cpp)
  zq_unity_sources(units ${tool} ${srcs})
  add_executable(${tool} ${units})
  set_target_properties(${tool} PROPERTIES ZQ_SOURCES "${srcs}")
  zq_test_code(${tool})
  zq_pch(${tool} driver ${ZQ_PCH_COMMON})
  target_link_libraries(${tool} PRIVATE ${ARG_DEPS})
  target_include_directories(${tool} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  foreach(lib ${ARG_USED_BY})
    set_property(GLOBAL APPEND PROPERTY ZQ_TOOLS_OF_${lib} ${tool})
  endforeach()
endfunction()

# The command that puts a netns test in namespaces of its own (see zq_netns_isolated below).
set(ZQ_NETNS_ISOLATE ${CMAKE_SOURCE_DIR}/scripts/netns_isolate)

# zq-testsvc: the same program as zq, linked with the test service profile (its hosts under
# "zq.test", the test CA and keys that the fake control plane holds), for the tests that play
# against the test bed, and those end-to-end tests. Call it after the last library.
function(zq_testsvc)
  # testsvc_decider.cpp lets the end-to-end tests script route improvement's decider; zq never
  # links it.
  add_executable(zq-testsvc ${CMAKE_SOURCE_DIR}/src/main.cpp
                            ${CMAKE_SOURCE_DIR}/tests/support/testsvc_decider.cpp)
  target_link_libraries(zq-testsvc PRIVATE ${ZQ_TOP_LIBRARY})
  set_target_properties(zq-testsvc PROPERTIES ZQ_PROFILE test)
  # The end-to-end suites, tests/e2e/test_*.py and tests/e2e/*_test.py, each with a bed of its
  # own: label netns, and exit status 77 (no root or no /dev/net/tun) is a skip. They run beside
  # the other netns tests.
  file(GLOB suites CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py
       ${CMAKE_SOURCE_DIR}/tests/e2e/*_test.py)
  foreach(suite ${suites})
    get_filename_component(n ${suite} NAME_WE)
    add_test(NAME e2e.${n} COMMAND ${ZQ_NETNS_ISOLATE} /usr/bin/python3 ${suite})
    set_tests_properties(e2e.${n} PROPERTIES LABELS netns SKIP_RETURN_CODE 77 TIMEOUT 600
      ENVIRONMENT "ZQ_BUILD_DIR=${CMAKE_BINARY_DIR};ZQ_TESTSVC_BINARY=$<TARGET_FILE:zq-testsvc>")
  endforeach()
endfunction()

# Tests reach the fixtures, the zq binary, the zq-testsvc binary and the source tree through
# ZQ_FIXTURES, ZQ_BINARY, ZQ_TESTSVC_BINARY and ZQ_SOURCE_DIR. Their absolute paths live in one
# small generated file per build, not in every test object's command line, so the compiler cache
# shares test objects between checkouts.
function(zq_test_paths target)
  set(gen ${CMAKE_BINARY_DIR}/zq_test_paths.cpp)
  get_property(done GLOBAL PROPERTY ZQ_TEST_PATHS_GENERATED)
  if(NOT done)
    file(GENERATE OUTPUT ${gen} CONTENT
"// Generated by cmake/zq.cmake: where this build's tests find their inputs.
#include <map>
#include <mutex>
#include <string>
const char* zq_test_fixtures_dir() { return \"${CMAKE_SOURCE_DIR}/tests/fixtures\"; }
const char* zq_test_binary_path() { return \"$<TARGET_FILE:zq>\"; }
const char* zq_test_testsvc_path() { return \"$<TARGET_FILE:zq-testsvc>\"; }
const char* zq_test_source_dir() { return \"${CMAKE_SOURCE_DIR}\"; }
const char* zq_test_tool_path(const char* tool) {
  static std::mutex mu;
  static std::map<std::string, std::string> paths;
  std::lock_guard<std::mutex> lock(mu);
  std::string& path = paths[tool];
  if (path.empty()) path = std::string(\"${CMAKE_BINARY_DIR}/\") + tool;
  return path.c_str();
}
")
    set_property(GLOBAL PROPERTY ZQ_TEST_PATHS_GENERATED TRUE)
  endif()
  target_sources(${target} PRIVATE ${gen})
  target_compile_definitions(${target} PRIVATE "ZQ_FIXTURES=zq_test_fixtures_dir()"
    "ZQ_BINARY=zq_test_binary_path()" "ZQ_TESTSVC_BINARY=zq_test_testsvc_path()"
    "ZQ_SOURCE_DIR=zq_test_source_dir()")
  # A test executable with a precompiled header reaches the declarations through it; every other
  # user (the g++ tree's tests, the benchmarks that run the tests' servers) is handed them here.
  get_target_property(in_pch ${target} ZQ_TEST_PATHS_IN_PCH)
  if(NOT in_pch)
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/test_paths.h)
  endif()
endfunction()

# One test executable of library lib, from sources srcs, with the tests' paths, flags and
# precompiled header.
function(zq_test_executable target lib)
  zq_unity_sources(units ${target} ${ARGN})
  add_executable(${target} ${units})
  set_target_properties(${target} PROPERTIES ZQ_SOURCES "${ARGN}")
  target_link_libraries(${target} PRIVATE zq_${lib} zq_tunnel_internal GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  zq_pch(${target} test ${ZQ_PCH_TESTS})
  get_target_property(pch ${target} ZQ_HAS_PCH)
  if(pch)
    set_target_properties(${target} PROPERTIES ZQ_TEST_PATHS_IN_PCH ON)
  endif()
  zq_test_paths(${target})
  zq_test_code(${target})
endfunction()

# Every netns test runs in mount and network namespaces of its own (scripts/netns_isolate), with
# its own loopback, /run/netns, /etc/netns, UAPI socket folders and /tmp, so that the tests run side
# by side although their beds, interfaces and sockets reuse names.
function(zq_netns_isolated target)
  # CTest's way to put a command before a test executable, for its listing and for every test.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ZQ_NETNS_ISOLATE})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS netns
                       DISCOVERY_TIMEOUT 60)
endfunction()

# tests/<lib>/*.cpp form one executable; tests/<lib>/netns/*.cpp form a second one that needs
# root, TUN and network namespaces and carries the CTest label "netns"; tests/<lib>/bed/*.cpp
# form a third, like the second but linked with the test service profile, for tests that play
# the agent against the test bed (tests/e2e/bed.py).
function(zq_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(srcs)
    zq_test_executable(zq_${name}_tests ${name} ${srcs})
    if(name STREQUAL "cli" OR name STREQUAL "tools")
      add_dependencies(zq_${name}_tests zq zq-testsvc)
    endif()
    get_property(tools GLOBAL PROPERTY ZQ_TOOLS_OF_${name})
    foreach(tool ${tools})
      string(TOUPPER ${tool} macro)
      # Through the generated paths file, not the command line, for the compiler cache's sake.
      target_compile_definitions(zq_${name}_tests PRIVATE "ZQ_${macro}=zq_test_tool_path(\"${tool}\")")
      add_dependencies(zq_${name}_tests ${tool})
    endforeach()
    gtest_discover_tests(zq_${name}_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                         DISCOVERY_TIMEOUT 60)
  endif()
  if(NOT ZQ_BUILD_NETNS_TESTS)
    return()
  endif()
  file(GLOB nsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/netns/*.cpp)
  if(nsrcs)
    zq_test_executable(zq_${name}_netns_tests ${name} ${nsrcs})
    add_dependencies(zq_${name}_netns_tests zq)
    zq_netns_isolated(zq_${name}_netns_tests)
  endif()
  file(GLOB bsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/bed/*.cpp)
  if(bsrcs)
    zq_test_executable(zq_${name}_bed_tests ${name} ${bsrcs})
    set_target_properties(zq_${name}_bed_tests PROPERTIES ZQ_PROFILE test)
    add_dependencies(zq_${name}_bed_tests zq-testsvc)
    zq_netns_isolated(zq_${name}_bed_tests)
  endif()
endfunction()

# Target links_target makes <prefix><name> for each name, a link to program in the program's
# folder, which runs what its name names (the fuzz targets' and the benchmarks' one program each).
# The links are made again whenever the list of names changes (the command holds it).
function(zq_program_links links_target program prefix)
  list(TRANSFORM ARGN PREPEND ${prefix} OUTPUT_VARIABLE links)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${links_target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND sh -c "for l in \"$@\"; do ln -sfn $<TARGET_FILE_NAME:${program}> \"$l\" || exit 1; done"
            links ${links}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${program} WORKING_DIRECTORY $<TARGET_FILE_DIR:${program}> VERBATIM)
  add_custom_target(${links_target} ALL DEPENDS ${stamp})
endfunction()

# fuzz/<target>.cpp defines LLVMFuzzerTestOneInput and links the library named by its first
# line comment "// zq-fuzz: <lib>". Always, CTest replays the committed seed corpus
# fuzz/corpus/<target>/ through it: with clang and ZQ_BUILD_FUZZERS as a libFuzzer binary that
# both replays (under the sanitizers) and fuzzes; otherwise as a replay binary.
#
# Every target is compiled into one program, in unity batches, and linked once: fuzz_<target>
# (replay_<target> in a replay build) is a link to it, and the driver runs the target its name
# names. Each target's entry points are renamed for this (zq_fuzz_one_<target>,
# zq_fuzz_init_<target>), so a target's file stays a plain libFuzzer target. One program saves a
# compile and a link of some hundreds of megabytes per target.
function(zq_fuzzers)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  set(names "")
  set(libs "")
  set(decls "")
  set(rows "")
  foreach(src ${srcs})
    get_filename_component(t ${src} NAME_WE)
    file(STRINGS ${src} libline REGEX "^// zq-fuzz: ")
    string(REGEX REPLACE "^// zq-fuzz: *" "" lib "${libline}")
    if(NOT lib)
      message(FATAL_ERROR "${src}: first line must be // zq-fuzz: <library>")
    endif()
    list(APPEND names ${t})
    list(APPEND libs zq_${lib})
    # Unity batches define these around the file's include as well (zq_unity_sources).
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS
      "LLVMFuzzerTestOneInput=zq_fuzz_one_${t};LLVMFuzzerInitialize=zq_fuzz_init_${t}")
    string(APPEND decls "extern \"C\" int zq_fuzz_one_${t}(const uint8_t*, size_t);\n")
    file(STRINGS ${src} initline REGEX "^extern \"C\" int LLVMFuzzerInitialize\\(")
    if(initline)
      string(APPEND decls "extern \"C\" int zq_fuzz_init_${t}(int*, char***);\n")
      string(APPEND rows "    {\"${t}\", zq_fuzz_one_${t}, zq_fuzz_init_${t}},\n")
    else()
      string(APPEND rows "    {\"${t}\", zq_fuzz_one_${t}, nullptr},\n")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(table ${CMAKE_BINARY_DIR}/fuzz/fuzz_targets.cpp)
  # Written only when it changes, so that reconfiguring rebuilds nothing.
  file(CONFIGURE OUTPUT ${table} CONTENT "// Generated by cmake/zq.cmake (zq_fuzzers).
#include \"driver/targets.h\"

${decls}
namespace zq::fuzz {
const Target kTargets[] = {
${rows}};
const size_t kTargetCount = sizeof kTargets / sizeof kTargets[0];
}  // namespace zq::fuzz
" @ONLY)
  zq_unity_sources(units zq_fuzz_targets ${srcs})
  add_library(zq_fuzz_targets OBJECT ${units} ${table} ${CMAKE_SOURCE_DIR}/fuzz/driver/targets.cpp)
  zq_test_code(zq_fuzz_targets)
  target_link_libraries(zq_fuzz_targets PUBLIC ${libs} zq_tunnel_internal)
  # Fuzz targets build their fixtures with the tests' helpers.
  target_include_directories(zq_fuzz_targets PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/fuzz)
  if(ZQ_BUILD_FUZZERS)
    # The coverage the libraries carry (see zq_library), for the targets' own code too.
    target_compile_options(zq_fuzz_targets PRIVATE -fsanitize=fuzzer-no-link)
    set(program zq_fuzz)
    set(prefix fuzz_)
    add_executable(zq_fuzz $<TARGET_OBJECTS:zq_fuzz_targets> ${CMAKE_SOURCE_DIR}/fuzz/driver/fuzz_main.cpp)
    target_link_options(zq_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    set(program zq_fuzz_replay)
    set(prefix replay_)
    add_executable(zq_fuzz_replay $<TARGET_OBJECTS:zq_fuzz_targets>
                   ${CMAKE_SOURCE_DIR}/fuzz/driver/replay_main.cpp)
  endif()
  zq_test_code(${program})
  target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(${program} PRIVATE ${libs} zq_tunnel_internal)
  zq_program_links(zq_fuzz_links ${program} ${prefix} ${names})
  if(ZQ_BUILD_FUZZERS)
    # Builds the libFuzzer program and its links (scripts/test runs every target for a few
    # seconds).
    add_custom_target(fuzz_all DEPENDS zq_fuzz_links)
  endif()
  foreach(t ${names})
    if(ZQ_BUILD_FUZZERS)
      # The libFuzzer binary replays the corpus itself: every input once, the empty one first, no
      # mutation with -runs=0.
      add_test(NAME fuzz_replay.${t}
               COMMAND ${CMAKE_BINARY_DIR}/fuzz_${t} -runs=0 ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    else()
      add_test(NAME fuzz_replay.${t}
               COMMAND ${CMAKE_BINARY_DIR}/replay_${t} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    endif()
    set_tests_properties(fuzz_replay.${t} PROPERTIES LABELS "unit;fuzz")
  endforeach()
endfunction()
