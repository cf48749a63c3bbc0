# Helpers that keep each folder's build to one line: sources and tests are found by glob,
# so adding a file never means editing a CMakeLists.

set(ZQ_LIBRARIES "")
set(ZQ_TOP_LIBRARY "")

function(zq_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zq_${name} STATIC ${srcs})
  target_include_directories(zq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zq_${name} PUBLIC ${ARG_DEPS})
  set(ZQ_LIBRARIES ${ZQ_LIBRARIES} ${name} PARENT_SCOPE)
  set(ZQ_TOP_LIBRARY zq_${name} PARENT_SCOPE)
endfunction()

# A developer driver built with the tests and never installed: tests/tools/<tool>.cpp holds its
# main, and every tests/tools/<tool>_<group>.cpp adds one group of subcommands, so a new group is
# a new file. The tests of the libraries named after USED_BY run it through the path in the
# macro ZQ_<TOOL> (for svcmodel, ZQ_SVCMODEL).
function(zq_test_tool tool)
  cmake_parse_arguments(ARG "" "" "DEPS;USED_BY" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/tools/${tool}.cpp
       ${CMAKE_SOURCE_DIR}/tests/tools/${tool}_*.cpp)
  add_executable(${tool} ${srcs})
  target_link_libraries(${tool} PRIVATE ${ARG_DEPS})
  target_include_directories(${tool} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  foreach(lib ${ARG_USED_BY})
    set_property(GLOBAL APPEND PROPERTY ZQ_TOOLS_OF_${lib} ${tool})
  endforeach()
endfunction()

# tests/<lib>/*.cpp form one executable; tests/<lib>/netns/*.cpp form a second one that needs
# root, TUN and network namespaces and carries the CTest label "netns".
function(zq_tests name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(srcs)
    add_executable(zq_${name}_tests ${srcs})
    target_link_libraries(zq_${name}_tests PRIVATE zq_${name} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(zq_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(zq_${name}_tests PRIVATE
      ZQ_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures" ZQ_BINARY="$<TARGET_FILE:zq>"
      ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(name STREQUAL "cli")
      add_dependencies(zq_${name}_tests zq)
    endif()
    get_property(tools GLOBAL PROPERTY ZQ_TOOLS_OF_${name})
    foreach(tool ${tools})
      string(TOUPPER ${tool} macro)
      target_compile_definitions(zq_${name}_tests PRIVATE ZQ_${macro}="$<TARGET_FILE:${tool}>")
      add_dependencies(zq_${name}_tests ${tool})
    endforeach()
    gtest_discover_tests(zq_${name}_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit
                         DISCOVERY_TIMEOUT 60)
  endif()
  file(GLOB nsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/netns/*.cpp)
  if(nsrcs)
    add_executable(zq_${name}_netns_tests ${nsrcs})
    target_link_libraries(zq_${name}_netns_tests PRIVATE zq_${name} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(zq_${name}_netns_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(zq_${name}_netns_tests PRIVATE
      ZQ_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures" ZQ_BINARY="$<TARGET_FILE:zq>"
      ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_dependencies(zq_${name}_netns_tests zq)
    gtest_discover_tests(zq_${name}_netns_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS netns RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# fuzz/<target>.cpp defines LLVMFuzzerTestOneInput and links the library named by its first
# line comment "// zq-fuzz: <lib>". With clang and ZQ_BUILD_FUZZERS it is a libFuzzer binary;
# always, a replay build runs the committed seed corpus fuzz/corpus/<target>/ under CTest.
function(zq_fuzzers)
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${targets})
    get_filename_component(t ${src} NAME_WE)
    file(STRINGS ${src} libline REGEX "^// zq-fuzz: ")
    string(REGEX REPLACE "^// zq-fuzz: *" "" lib "${libline}")
    if(NOT lib)
      message(FATAL_ERROR "${src}: first line must be // zq-fuzz: <library>")
    endif()
    add_executable(replay_${t} ${src} ${CMAKE_SOURCE_DIR}/fuzz/driver/replay_main.cpp)
    target_link_libraries(replay_${t} PRIVATE zq_${lib})
    # Fuzz targets build their fixtures with the tests' helpers.
    target_include_directories(replay_${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    add_test(NAME fuzz_replay.${t}
             COMMAND replay_${t} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    set_tests_properties(fuzz_replay.${t} PROPERTIES LABELS "unit;fuzz")
    if(ZQ_BUILD_FUZZERS)
      add_executable(fuzz_${t} ${src})
      target_compile_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${t} PRIVATE zq_${lib})
      target_include_directories(fuzz_${t} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    endif()
  endforeach()
endfunction()
