# The groups of src/device include only downward, in the order src/device/README.md gives. A
# file's group is its folder under src/device (the folder's root is the group "root"); groups on
# one level may include each other. A leaf, a header that includes no header of the device but
# other leaves of its own group, holds values that groups share and may be included from
# anywhere.
#
# Included by the build, it adds zq_device_groups_check(), which checks before zq_device builds
# (so an upward include fails the build); script mode runs the check once:
#   cmake -DZQ_DEVICE_DIR=<src/device> -P cmake/device_groups.cmake

# Level of each group, lowest first.
set(ZQ_DEVICE_GROUP_LEVELS net=0 runtime=1 io=2 peers=3 record=4 rotation=5 roads=6 datapath=7 root=8)

function(zq_device_group rel out)
  if(rel MATCHES "^([a-z_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} root PARENT_SCOPE)
  endif()
endfunction()

function(zq_device_level group out)
  foreach(entry IN LISTS ZQ_DEVICE_GROUP_LEVELS)
    if(entry MATCHES "^${group}=([0-9]+)$")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "src/device/${group}: a group without a level in cmake/device_groups.cmake")
endfunction()

function(zq_device_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"device/")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "\"device/([^\"]+)\"")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Whether the header `inc` is a leaf; `seen` holds the headers on the way there, so that an
# include loop ends (and counts as no leaf).
function(zq_device_leaf dir inc seen out)
  zq_device_group(${inc} group)
  list(FIND seen ${inc} at)
  if(at GREATER -1)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  list(APPEND seen ${inc})
  zq_device_includes(${dir}/${inc} below)
  foreach(b IN LISTS below)
    if(NOT EXISTS ${dir}/${b})
      continue()
    endif()
    zq_device_group(${b} to)
    if(NOT to STREQUAL group)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
    zq_device_leaf(${dir} ${b} "${seen}" leaf)
    if(NOT leaf)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(zq_device_groups_run dir)
  file(GLOB_RECURSE files RELATIVE ${dir} ${dir}/*.h ${dir}/*.cpp)
  set(errors "")
  foreach(rel IN LISTS files)
    zq_device_group(${rel} group)
    zq_device_level(${group} level)
    zq_device_includes(${dir}/${rel} includes)
    foreach(inc IN LISTS includes)
      zq_device_group(${inc} to)
      if(to STREQUAL group OR NOT EXISTS ${dir}/${inc})
        continue()
      endif()
      zq_device_level(${to} to_level)
      if(to_level LESS_EQUAL level)
        continue()
      endif()
      zq_device_leaf(${dir} ${inc} "" leaf)
      if(NOT leaf)
        string(APPEND errors "\n  src/device/${rel} (${group}) includes device/${inc} (${to}, "
                             "a higher group)")
      endif()
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "device groups include upward:${errors}\n"
                        "Move the shared values into a leaf header, or the code up a group.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND ZQ_DEVICE_DIR)
  zq_device_groups_run(${ZQ_DEVICE_DIR})
  if(ZQ_STAMP)
    file(TOUCH ${ZQ_STAMP})
  endif()
  return()
endif()

function(zq_device_groups_check)
  set(dir ${CMAKE_SOURCE_DIR}/src/device)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/device_groups.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DZQ_DEVICE_DIR=${dir} -DZQ_STAMP=${stamp} -P
            ${CMAKE_SOURCE_DIR}/cmake/device_groups.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/device_groups.cmake
    COMMENT "Checking that the device's groups include only downward"
    VERBATIM)
  add_custom_target(zq_device_groups DEPENDS ${stamp})
  add_dependencies(zq_device zq_device_groups)
endfunction()
