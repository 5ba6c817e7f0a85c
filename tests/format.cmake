# Every C++ file of the checkout is laid out as .clang-format says, by the
# clang-format of Debian 12 (version 14): a file that differs fails the test
# with the command that formats it.
# The checkout may belong to another user (the suite run again as nobody):
# it is read, never written, so its owner does not matter here.
execute_process(COMMAND git -c safe.directory=* -C ${SOURCE_DIR} ls-files -- *.cpp *.h
                OUTPUT_VARIABLE files RESULT_VARIABLE listed OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "format: not a git checkout: ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" files "${files}")
set(differ)
foreach(f ${files})
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${f} WORKING_DIRECTORY ${SOURCE_DIR}
                  RESULT_VARIABLE r OUTPUT_QUIET ERROR_QUIET)
  if(NOT r EQUAL 0)
    list(APPEND differ ${f})
  endif()
endforeach()
if(differ)
  list(JOIN differ " " named)
  message(FATAL_ERROR "format: these files differ from .clang-format; run: clang-format-14 -i ${named}")
endif()
