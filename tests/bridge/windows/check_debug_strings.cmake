# Runs a Windows program (COMMAND, a ;-list starting with the Wine wrapper)
# with Wine's debugstr channel on, which writes every OutputDebugStringA text
# to standard error, and checks that it succeeds and that each text in
# EXPECTED (a ;-list) was written.
set(ENV{WINEDEBUG} "-all,+debugstr")
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "program failed (${rc})\n${out}\n${err}")
endif()
foreach(text IN LISTS EXPECTED)
  string(FIND "${err}" "OutputDebugStringA \"${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no OutputDebugStringA \"${text}\" in:\n${err}")
  endif()
endforeach()
message(STATUS "${out}")
