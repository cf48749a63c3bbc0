# Unity batches (ZQ_UNITY, which scripts/test turns on): a target's sources are compiled a few at
# a time, each batch one translation unit that includes its files, so that the headers they share
# (the standard library, fmt, JSON, GoogleTest and our own) are parsed once per batch rather than
# once per file. A cold build then spends far less time in the compiler's front end; an edit
# recompiles its whole batch, so the default build, which developers use, stays one file a unit.
#
# The batches are written here rather than with CMake's UNITY_BUILD, which includes each file by
# its absolute path: the include lines below are relative to the build folder, so a fresh clone in
# another folder still hits the compiler cache.
#
# Files of one batch share a translation unit, so two of them may not define the same file-local
# name (in an anonymous namespace, or static), and a file-scope `using` or macro of one reaches the
# files after it. Files that define one name at the start of a line (each its own kLogTarget, say)
# are put in different batches without help (zq_unity_names). What that misses shows as a
# redefinition or an ambiguity in build*/unity/<target>_<n>.cpp, where the compiler names both
# files; typically a file-local name that another file's header also declares, or a name defined
# inside a line. It is mended by one of:
#   - renaming one of the two names, when that is a small change; or
#   - listing one of the files in ZQ_UNITY_ALONE below, by its path in the checkout, with the
#     reason: it is then compiled on its own.
# To reproduce: cmake -S . -B build-unity -G Ninja -DZQ_UNITY=ON && ninja -C build-unity
option(ZQ_UNITY "Compile each target's sources in batches: faster cold builds, slower edits" OFF)
# Sixteen rather than eight: the whole g++ tree took 4 to 8 % less CPU time (a batch's headers
# are parsed for twice as many files), and a change still recompiles no more than its target's
# batch. The heaviest batch (agent tests, g++) peaks at 1.5 GB.
set(ZQ_UNITY_BATCH 16 CACHE STRING "Source files per unity batch")

set(ZQ_UNITY_ALONE
  # Its own Request meets the control protocol's, from a header another file of the library
  # includes.
  src/agent/portal.cpp
)

if(ZQ_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns of a class with a member of a file-local type unless the class is defined in the
  # file it compiles, which a file of a batch never is; the one-file build still checks it.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# The names src defines at namespace scope, found by where they stand: .clang-format indents
# nothing inside a namespace, so a definition starts its line. The list is rough (it also holds
# public names, which never clash), but it holds the names that two files would define twice.
function(zq_unity_names out src)
  file(STRINGS ${src} lines REGEX "^[A-Za-z[]")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^(\\[\\[[^]]*\\]\\] *)+" "" line "${line}")
    if(line MATCHES "^(namespace|using namespace|template|return|extern|static_assert)[ (<]")
      continue()
    elseif(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z_][A-Za-z0-9_]*)")
      set(name ${CMAKE_MATCH_2})
    elseif(line MATCHES "^using ([A-Za-z_][A-Za-z0-9_]*) =(.*);")
      # An alias may be declared again as the same type, so two files that write the same alias
      # can share a batch: the name carries what it stands for (see zq_unity_sources).
      set(name ${CMAKE_MATCH_1})
      string(REGEX REPLACE "[ ;]" "" target "${CMAKE_MATCH_2}")
      # (A bracket would break CMake's list of names; such an alias stays a plain name.)
      if(NOT target MATCHES "[][]")
        string(APPEND name "@=${target}")
      endif()
    elseif(line MATCHES "^using ([A-Za-z_][A-Za-z0-9_]*) =")
      set(name ${CMAKE_MATCH_1})
    elseif(line MATCHES "^using (.*::([A-Za-z_][A-Za-z0-9_]*));")
      # The same using-declaration twice in one scope is allowed.
      set(name ${CMAKE_MATCH_2})
      string(REPLACE " " "" target "${CMAKE_MATCH_1}")
      if(NOT target MATCHES "[][]")
        string(APPEND name "@${target}")
      endif()
    elseif(line MATCHES "(::~?)?([A-Za-z_][A-Za-z0-9_]*) ?([(=[{;])")
      # Qualified names are members or definitions of what a header declared: never file-local.
      # Macros (TEST, TEST_F, ...) and keywords before a parenthesis name nothing.
      set(name ${CMAKE_MATCH_2})
      set(called "${CMAKE_MATCH_3}${CMAKE_MATCH_2}")
      # Kept before the tests below: CMake evaluates every MATCHES of a condition before its ORs,
      # and one that fails clears CMAKE_MATCH_1.
      set(qualified "${CMAKE_MATCH_1}")
      if(qualified OR name MATCHES "^(operator|decltype|sizeof|alignas|noexcept)$" OR
         called MATCHES "^[(][A-Z0-9_]+$")
        continue()
      endif()
    else()
      continue()
    endif()
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Sets out to what target should compile in place of the sources given: one generated file per
# batch, and on their own the files of ZQ_UNITY_ALONE, generated files and any file that shares
# no batch. A file joins the first batch that has room and defines none of its names, so files
# that define the same name (each its own kLogTarget, say) land in different batches.
function(zq_unity_sources out target)
  if(NOT ZQ_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/unity)
  set(result "")
  set(nb 0)
  foreach(src ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(FIND "${src}" "${CMAKE_BINARY_DIR}/" in_build)
    if(rel IN_LIST ZQ_UNITY_ALONE OR in_build EQUAL 0 OR rel MATCHES "^\\.\\./")
      list(APPEND result ${src})
      continue()
    endif()
    zq_unity_names(names ${src})
    set(i 0)
    while(i LESS nb)
      list(LENGTH files_${i} size)
      if(size LESS ZQ_UNITY_BATCH)
        set(clash FALSE)
        foreach(name IN LISTS names)
          # A name clashes with the same name in the batch, unless both are the same alias or
          # using-declaration ("name@what it stands for"). A batch never holds two different
          # entries of one name but those, so looking up the bare name and the whole entry is
          # enough.
          string(REGEX REPLACE "@.*" "" bare "${name}")
          if(bare IN_LIST bare_${i} AND NOT (name MATCHES "@" AND name IN_LIST names_${i}))
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          break()
        endif()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(i EQUAL nb)
      set(files_${i} "")
      set(names_${i} "")
      set(bare_${i} "")
      math(EXPR nb "${nb} + 1")
    endif()
    list(APPEND files_${i} ${src})
    list(APPEND names_${i} ${names})
    foreach(name IN LISTS names)
      string(REGEX REPLACE "@.*" "" bare "${name}")
      list(APPEND bare_${i} ${bare})
    endforeach()
  endforeach()
  set(i 0)
  while(i LESS nb)
    list(LENGTH files_${i} size)
    if(size EQUAL 1)
      list(APPEND result ${files_${i}})
    else()
      set(content "// Generated by cmake/unity.cmake (ZQ_UNITY): batch ${i} of ${target}.\n")
      foreach(f ${files_${i}})
        file(RELATIVE_PATH r ${dir} ${f})
        # A file's own definitions (its COMPILE_DEFINITIONS) hold for it alone within the batch.
        get_source_file_property(defs ${f} COMPILE_DEFINITIONS)
        if(NOT defs)
          set(defs "")
        endif()
        foreach(d IN LISTS defs)
          string(REGEX REPLACE "=" " " d "${d}")
          string(APPEND content "#define ${d}\n")
        endforeach()
        string(APPEND content "#include \"${r}\"\n")
        foreach(d IN LISTS defs)
          string(REGEX REPLACE "=.*" "" d "${d}")
          string(APPEND content "#undef ${d}\n")
        endforeach()
      endforeach()
      set(file ${dir}/${target}_${i}.cpp)
      # Written only when it changes, so that reconfiguring rebuilds nothing.
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      list(APPEND result ${file})
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  # Batches of an earlier configuration that are no longer built would only mislead a reader.
  file(GLOB old ${dir}/${target}_*.cpp)
  foreach(f ${old})
    if(f MATCHES "/${target}_[0-9]+\\.cpp$" AND NOT f IN_LIST result)
      file(REMOVE ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
