# Runs the trace probe (COMMAND, a ;-list) with the debug output on and checks
# that its standard error holds every trace line and exception description.
set(ENV{TAVIM_DEBUG} 1)
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "probe failed (${rc})\n${out}\n${err}")
endif()
set(expected
  "ENTER requestDeviceList"
  "ENTER CBOnDeviceList"
  "TAVIMJ: handler has no method onDeviceListJ(IILjava/lang/String;)V: java.lang.NoSuchMethodError"
  "ENTER CBOnDeviceConnectionStateChanged"
  "TAVIMJ: onDeviceConnectionStateChangedJ threw: java.lang.IllegalStateException: probe state 1"
  "ENTER CBOnDeviceDataStringEvent"
  "TAVIMJ: TavimListener.onData threw: java.lang.IllegalStateException: probe listener")
foreach(line IN LISTS expected)
  string(FIND "${err}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "debug output lacks \"${line}\":\n${err}")
  endif()
endforeach()
if(err MATCHES "WARNING in native method|WARNING: JNI local refs|Sanitizer")
  message(FATAL_ERROR "JNI checks or a sanitizer found faults:\n${err}")
endif()
