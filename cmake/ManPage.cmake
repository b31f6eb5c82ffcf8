# Writes a man page from a program's own --help texts, so the two never
# differ:  cmake -DPROGRAM=path -DNAME=tavimctl -DSUMMARY=... -DVERSION=...
#          -DOUTPUT=tavimctl.1 -P ManPage.cmake
# The page holds the program's --help; when that help has a "commands:" list
# (lines "  NAME ..."), each command's "PROGRAM NAME --help" follows in a
# section of its own, without the exit-code table the main help already has.

function(run_help out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as a preformatted roff block: backslashes escaped, lines that
# would read as requests (leading . or ') guarded.
function(roff_block out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(STRIP "${text}" text)
  set(${out} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

run_help(main)
string(TOUPPER "${NAME}" upper)
set(page ".TH ${upper} 1 \"\" \"TAVIM ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${SUMMARY}\n.SH DESCRIPTION\n")
roff_block(block "${main}")
string(APPEND page "${block}")

string(REGEX MATCH "\ncommands:\n(  [^\n]*\n|    [^\n]*\n)+" commands "${main}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${commands}")
if(names)
  string(APPEND page ".SH COMMANDS\n")
endif()
foreach(entry IN LISTS names)
  string(STRIP "${entry}" command)
  run_help(help ${command})
  string(FIND "${help}" "\nexit codes:" cut)
  if(cut GREATER 0)
    string(SUBSTRING "${help}" 0 ${cut} help)
  endif()
  roff_block(block "${help}")
  string(APPEND page ".SS ${NAME} ${command}\n${block}")
endforeach()
string(APPEND page ".SH SEE ALSO\n")
if(NAME STREQUAL "tavimctl")
  string(APPEND page ".BR tavim-sim (1)\n")
else()
  string(APPEND page ".BR tavimctl (1)\n")
endif()
file(WRITE ${OUTPUT} "${page}")
