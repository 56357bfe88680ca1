# A file of app/ reaches the database through engine/Engine.h alone: compiled
# as the build compiles app/AddRemove.cpp (its command in the build folder's
# compile_commands.json), a file that includes an engine's header, SQLite's or
# libpq's does not compile, and one that includes engine/Engine.h does. The
# sorters of engine/sort/ stand without SQLite: compiled as the build
# compiles engine/sort/KeySorter.cpp, a file that includes sqlite3.h does not
# compile.
# -DBUILD_DIR=... -DWORK_DIR=... -P check_rooms.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${BUILD_DIR}/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
file(REMOVE_RECURSE "${WORK_DIR}")
set(failed "")
set(n 0)

# Compiles, for each of the cases that follow `room` (what a file includes,
# and what the compiler must say; empty: it must compile), a file of that
# folder as the build compiles `source`.
function(check_room source room)
  set(command "")
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    if(file MATCHES "/${source}$")
      string(JSON command GET "${commands}" ${i} command)
      string(JSON directory GET "${commands}" ${i} directory)
      break()
    endif()
  endforeach()
  if(command STREQUAL "")
    message(FATAL_ERROR "no compile command for ${source} in ${BUILD_DIR}/compile_commands.json")
  endif()

  # The command without its source, object and dependency files; each case
  # only checks its file's syntax.
  separate_arguments(words UNIX_COMMAND "${command}")
  set(compile "")
  set(skip_next FALSE)
  foreach(word IN LISTS words)
    if(skip_next)
      set(skip_next FALSE)
    elseif(word MATCHES "^-(o|c|MT|MF|MQ)$")
      set(skip_next TRUE)
    elseif(NOT word MATCHES "^-(MD|MMD)$")
      list(APPEND compile "${word}")
    endif()
  endforeach()

  file(MAKE_DIRECTORY "${WORK_DIR}/${room}")
  foreach(case IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${case}")
    list(GET parts 0 header)
    list(LENGTH parts length)
    set(expected "")
    if(length GREATER 1)
      list(GET parts 1 expected)
    endif()
    math(EXPR n "${n} + 1")
    set(source "${WORK_DIR}/${room}/Reach${n}.cpp")
    file(WRITE "${source}" "#include ${header}\n")
    execute_process(COMMAND ${compile} -fsyntax-only "${source}" WORKING_DIRECTORY "${directory}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(expected STREQUAL "")
      if(NOT status EQUAL 0)
        string(APPEND failed "a file of ${room}/ including ${header} should compile, and the compiler said:\n${out}\n")
      endif()
    elseif(status EQUAL 0)
      string(APPEND failed "a file of ${room}/ including ${header} compiled, but the build should refuse it\n")
    else()
      string(FIND "${out}" "${expected}" at)
      if(at EQUAL -1)
        string(APPEND failed "a file of ${room}/ including ${header} failed, but not with \"${expected}\":\n${out}\n")
      endif()
    endif()
  endforeach()
  set(failed "${failed}" PARENT_SCOPE)
  set(n ${n} PARENT_SCOPE)
endfunction()

check_room(app/AddRemove\\.cpp app
  "\"engine/sqlite/SqliteEngine.h\"|engine/sqlite/SqliteEngine.h: No such file or directory"
  "\"engine/postgres/PgEngine.h\"|engine/postgres/PgEngine.h: No such file or directory"
  "\"engine/sort/KeySorter.h\"|engine/sort/KeySorter.h: No such file or directory"
  "<sqlite3.h>|sqlite3.h is for engine/sqlite/"
  "<libpq-fe.h>|libpq-fe.h is for engine/postgres/"
  "\"engine/Engine.h\"|")
check_room(engine/sort/KeySorter\\.cpp engine/sort
  "<sqlite3.h>|sqlite3.h is for engine/sqlite/: the sorters of engine/sort/ stand without SQLite"
  "\"engine/sort/RunFile.h\"|")

file(REMOVE_RECURSE "${WORK_DIR}")
if(NOT failed STREQUAL "")
  message(FATAL_ERROR "${failed}")
endif()
