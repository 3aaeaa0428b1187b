# SPDX-License-Identifier: MIT
# Runs the demo once and checks its exit status and key output lines.
#   -DDEMO=<path> [-DEMULATOR=<cmd;args>] [-DLISTENER=<path>] -DARGS=<a;b>
#   (LISTENER: the demo runs under that stand-in service manager)
#   -DEXPECT_STATUS=<n|deadlocked-tid> (deadlocked-tid: the low 8 bits of
#   the thread id in the watchdog's report, the status its exit() gives)
#   -DEXPECT=<regex;regex> [-DREJECT=<regex;...>]
set(command ${EMULATOR} ${DEMO} ${ARGS})
if(LISTENER)
  set(command ${EMULATOR} ${LISTENER} ${command})
endif()
execute_process(
  COMMAND ${command}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 90)
set(all "${out}${err}")
if(EXPECT_STATUS STREQUAL "deadlocked-tid")
  if(NOT all MATCHES "\\(([0-9]+)\\) DEAD LOCK ABORT")
    message(FATAL_ERROR "demo ${ARGS}: no deadlock report\n${all}")
  endif()
  math(EXPR expected "${CMAKE_MATCH_1} % 256")
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "demo ${ARGS}: status ${status}, expected ${expected}\n${all}")
  endif()
elseif(NOT status EQUAL EXPECT_STATUS)
  message(FATAL_ERROR "demo ${ARGS}: status ${status}, expected ${EXPECT_STATUS}\n${all}")
endif()
foreach(pattern IN LISTS EXPECT)
  if(NOT all MATCHES "${pattern}")
    message(FATAL_ERROR "demo ${ARGS}: missing '${pattern}'\n${all}")
  endif()
endforeach()
foreach(pattern IN LISTS REJECT)
  if(all MATCHES "${pattern}")
    message(FATAL_ERROR "demo ${ARGS}: unexpected '${pattern}'\n${all}")
  endif()
endforeach()
message(STATUS "demo ${ARGS}: ok")
