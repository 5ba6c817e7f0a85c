# Holds the layering as a build rule: with the very compile lines the build
# uses (from compile_commands.json), a program module can include the
# DOS-facing headers but not a platform internal or the test hooks, and a
# command-line verb can include the headers set aside for it as well.
#
#   cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json -DSOURCE_DIR=<src>
#         -DWORK_DIR=<scratch folder> -P include_boundary.cmake

cmake_minimum_required(VERSION 3.20)

foreach(var COMPILE_COMMANDS SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(PROGRAM_HEADERS conio.h dos.h bios.h files.h msglink.h globals.h)
set(INTERNAL_HEADERS platform.h testhooks.h port_internal.h)
set(COMMANDS_HEADERS view.h station.h)

file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)

# The compile line of an entry as a list, without its source, its object and
# its dependency file, so that a probe can be compiled with it instead.
function(probe_line command out)
  separate_arguments(args UNIX_COMMAND "${command}")
  set(kept)
  set(skip FALSE)
  foreach(a IN LISTS args)
    if(skip)
      set(skip FALSE)
    elseif(a MATCHES "^-(o|c|MT|MF|MQ)$")
      set(skip TRUE)
    elseif(NOT a STREQUAL "-MD")
      list(APPEND kept "${a}")
    endif()
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Compiles a probe that includes `headers` with `line`; `expect` is "compiles"
# or "not found" (the compiler could not find the first header).
function(probe line headers expect what)
  string(MD5 id "${line}${headers}")
  set(src "${WORK_DIR}/probe_${id}.cpp")
  set(text "")
  foreach(h IN LISTS headers)
    string(APPEND text "#include \"${h}\"\n")
  endforeach()
  file(WRITE "${src}" "${text}")
  execute_process(COMMAND ${line} -fsyntax-only "${src}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  list(GET headers 0 first)
  string(REPLACE "." "\\." first_re "${first}")
  if(expect STREQUAL "compiles" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${what}: including ${headers} should compile:\n${out}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  elseif(expect STREQUAL "not found" AND
         (rc EQUAL 0 OR NOT out MATCHES "${first_re}'?:? (No such file|file not found)"))
    message(SEND_ERROR "${what}: including ${first} should fail as a header not found:\n${out}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

file(READ "${COMPILE_COMMANDS}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(seen)
set(modules 0)
set(verbs 0)
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  if(file MATCHES "^${SOURCE_DIR}/src/")
    set(kind module)
  elseif(file MATCHES "^${SOURCE_DIR}/commands/")
    set(kind verb)
  else()
    continue()
  endif()
  string(JSON command GET "${json}" ${i} command)
  probe_line("${command}" line)
  # The targets compile many files with the same line: probe each line once.
  string(MD5 key "${kind}${line}")
  if(key IN_LIST seen)
    continue()
  endif()
  list(APPEND seen ${key})
  set(what "${kind} line of ${file}")
  probe("${line}" "${PROGRAM_HEADERS}" "compiles" "${what}")
  foreach(h IN LISTS INTERNAL_HEADERS)
    probe("${line}" "${h}" "not found" "${what}")
  endforeach()
  if(kind STREQUAL "module")
    math(EXPR modules "${modules} + 1")
    foreach(h IN LISTS COMMANDS_HEADERS)
      probe("${line}" "${h}" "not found" "${what}")
    endforeach()
  else()
    math(EXPR verbs "${verbs} + 1")
    probe("${line}" "${COMMANDS_HEADERS}" "compiles" "${what}")
  endif()
endforeach()

if(modules EQUAL 0 OR verbs EQUAL 0)
  message(FATAL_ERROR "no compile lines for src/ or commands/ in ${COMPILE_COMMANDS}")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include checks failed")
endif()
message(STATUS "include boundary holds on ${modules} module and ${verbs} command lines")
