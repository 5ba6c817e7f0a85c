# Holds the layering as a build rule: with the very compile lines the build
# uses (from compile_commands.json), each folder finds the headers it may
# include and cannot find those it may not.  Every rule is a probe that must
# fail: a header of a folder out of bounds, not found on that folder's
# include path.
#
#   cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json -DSOURCE_DIR=<src>
#         -DWORK_DIR=<scratch folder> -P include_boundary.cmake

cmake_minimum_required(VERSION 3.20)

foreach(var COMPILE_COMMANDS SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Per folder: the headers its compile lines must find, then those they must
# not find.
set(KINDS module sim view verb app platform protocol records colour serve)
# The program's seven modules: themselves, the protocol and the PC as the
# platform plays it; nothing of the platform's insides or of the folders
# beside them.
set(module_FINDS conio.h dos.h bios.h files.h msglink.h colorimeter.h jobrec.h globals.h ddcci.h edid.h
    edid_stamp.h fixed_codes.h)
set(module_MISSES platform.h testhooks.h port_internal.h station.h terminal.h virtual_port.h
    sensor.h colour.h simmonitor.h view.h commands.h cli.h backend.h station_records.h sqlite.h)
# The simulated monitor: the protocol, the files and the virtual port's side
# toward it; nothing of the program, the commands or the view.
set(sim_FINDS simmonitor.h simstate.h virtual_port.h files.h ddcci.h fixed_codes.h)
set(sim_MISSES globals.h adjust.h commands.h view.h picture.h platform.h port_internal.h)
# The view: the program's record layout and work-file rule, the monitor's
# published state, the terminal's life; none of the platform's insides.
set(view_FINDS view.h picture.h globals.h fileio.h simstate.h terminal.h files.h fixed_codes.h
    cell_diff.h)
set(view_MISSES platform.h testhooks.h port_internal.h screenwriter.h keydecode.h cp437.h
    commands.h)
# The verbs: the program's modules, the view's entry and the headers the
# platform keeps for them; none of the platform's insides, and the simulated
# monitor only over the port.
set(verb_FINDS commands.h align.h globals.h ddcout.h view.h station.h sensor.h colour.h dos.h files.h
    msglink.h ddcci.h backend.h station_records.h)
set(verb_MISSES platform.h testhooks.h port_internal.h i2cdev_internal.h screenwriter.h
    simmonitor.h)
# main: the commands' entry and the full-screen tool's; nothing below them.
set(app_FINDS cli.h adjust.h)
set(app_MISSES dos.h platform.h station.h sensor.h simmonitor.h view.h backend.h)
# The platform: its own headers, colour science and the shared helpers; the
# simulated monitor only through the callbacks it registers (virtual_port.h);
# nothing of the program, the commands or the view.
set(platform_FINDS platform.h testhooks.h dos.h colorimeter.h station.h sensor.h terminal.h
    virtual_port.h cell_diff.h colour.h clock.h)
set(platform_MISSES globals.h adjust.h commands.h cli.h view.h simmonitor.h simstate.h)
# The records: their backends and the EDID block's identity; nothing of the
# program, the commands, the view or the platform.
set(records_FINDS backend.h sqlite.h schema.h station_records.h edid_stamp.h)
set(records_MISSES globals.h dos.h commands.h view.h platform.h station.h simmonitor.h)
# Colour science and the alignment's engine: numbers alone, with the shared
# helpers; nothing of the program, the platform, the monitor or the
# records.
set(colour_FINDS colour.h align.h clock.h hex.h)
set(colour_MISSES globals.h dos.h platform.h station.h sensor.h simmonitor.h commands.h backend.h
    ddcci.h)
# The records' page: its own room, the records' reader and the shared
# helpers; nothing of the program, the commands, the view, the simulated
# monitor or the platform (it is a program of its own, beside the one that
# reaches the monitor).
set(serve_FINDS source.h api.h params.h times.h spc.h server.h assets.h report_file.h database.h
    sql_source.h read_only.h clock.h hex.h)
set(serve_MISSES globals.h dos.h platform.h station.h parts.h sensor.h commands.h cli.h verbs.h
    view.h simmonitor.h testhooks.h)
# The protocol's headers, each compiled alone: nothing of ours.
set(protocol_FINDS ddcci.h edid.h edid_stamp.h fixed_codes.h)
set(protocol_MISSES dos.h files.h globals.h platform.h simmonitor.h)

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

# The kind of a compile line, by the folder of its source; empty for the
# tests, the benchmarks and anything else.
function(kind_of file out)
  set(kind "")
  if(file MATCHES "^${SOURCE_DIR}/src/")
    set(kind module)
  elseif(file MATCHES "^${SOURCE_DIR}/sim/")
    set(kind sim)
  elseif(file MATCHES "^${SOURCE_DIR}/view/" OR file MATCHES "/generated/demo_model\\.cpp$")
    set(kind view)
  elseif(file MATCHES "^${SOURCE_DIR}/commands/")
    set(kind verb)
  elseif(file MATCHES "^${SOURCE_DIR}/app/")
    set(kind app)
  elseif(file MATCHES "^${SOURCE_DIR}/platform/")
    set(kind platform)
  elseif(file MATCHES "/protocol_alone/")
    set(kind protocol)
  elseif(file MATCHES "^${SOURCE_DIR}/records/")
    set(kind records)
  elseif(file MATCHES "^${SOURCE_DIR}/colour/")
    set(kind colour)
  elseif(file MATCHES "^${SOURCE_DIR}/serve/" OR file MATCHES "/generated/serve_assets\\.cpp$")
    set(kind serve)
  endif()
  set(${out} "${kind}" PARENT_SCOPE)
endfunction()

file(READ "${COMPILE_COMMANDS}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(seen)
foreach(k IN LISTS KINDS)
  set(lines_${k} 0)
endforeach()
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  kind_of("${file}" kind)
  if(kind STREQUAL "")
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
  math(EXPR lines_${kind} "${lines_${kind}} + 1")
  set(what "${kind} line of ${file}")
  probe("${line}" "${${kind}_FINDS}" "compiles" "${what}")
  foreach(h IN LISTS ${kind}_MISSES)
    probe("${line}" "${h}" "not found" "${what}")
  endforeach()
endforeach()

# The rooms of numbers alone (colour science and the alignment, the shared
# helpers) include the C++ standard library and nothing of an operating
# system: every <header> they name is one of these.
set(STANDARD_HEADERS algorithm array atomic bit cassert cctype cerrno cfloat charconv chrono
    climits cmath compare concepts cstddef cstdint cstdio cstdlib cstring functional initializer_list
    iterator limits map memory numeric optional random set span string string_view tuple
    type_traits utility variant vector)
set(PLAIN_ROOMS colour common)

# The <headers> of `text` that are not the standard library's.
function(system_headers text out)
  string(REGEX MATCHALL "#[ \t]*include[ \t]*<[^>]+>" lines "${text}")
  set(found)
  foreach(l IN LISTS lines)
    string(REGEX REPLACE ".*<([^>]+)>" "\\1" h "${l}")
    if(NOT h IN_LIST STANDARD_HEADERS)
      list(APPEND found ${h})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The probe that must fail: a file of such a room including the system's
# own headers is found out.
system_headers("#include <cmath>\n#include <unistd.h>\n#  include <sys/stat.h>\n" probe_found)
if(NOT probe_found STREQUAL "unistd.h;sys/stat.h")
  message(SEND_ERROR "the system-header probe was not found out: '${probe_found}'")
  math(EXPR failures "${failures} + 1")
endif()
foreach(room IN LISTS PLAIN_ROOMS)
  file(GLOB room_files "${SOURCE_DIR}/${room}/*.h" "${SOURCE_DIR}/${room}/*.cpp")
  if(NOT room_files)
    message(FATAL_ERROR "no files in ${SOURCE_DIR}/${room}")
  endif()
  foreach(f IN LISTS room_files)
    file(READ "${f}" text)
    system_headers("${text}" found)
    if(found)
      message(SEND_ERROR "${f}: a room of numbers alone includes the system's ${found}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

set(summary "")
foreach(k IN LISTS KINDS)
  if(lines_${k} EQUAL 0)
    message(FATAL_ERROR "no compile lines of the kind ${k} in ${COMPILE_COMMANDS}")
  endif()
  string(APPEND summary " ${k} ${lines_${k}}")
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include checks failed")
endif()
message(STATUS "include boundary holds on the compile lines of each folder:${summary}")
