# Starts PROGRAM as on a machine without a display: it must refuse with exit status 1 and point to the command
# line, rather than abort inside Qt.
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
unset(ENV{QT_QPA_PLATFORM})
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "exit status ${status}, expected 1; stderr: ${err}")
endif()
if(NOT err MATCHES "no display" OR NOT err MATCHES "qv3 update FILE")
  message(FATAL_ERROR "stderr does not name the missing display and the command line: ${err}")
endif()
