# cmake -DVEL=<vel> -DSHELL_NAME=<shell> -DOUTPUT=<file> -P completion_script.cmake
#
# Writes the completion script `vel completions <shell>` prints. A run that
# fails leaves no file behind, so the build stops instead of installing half
# a script.
execute_process(COMMAND "${VEL}" completions "${SHELL_NAME}"
  OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "vel completions ${SHELL_NAME} failed (${status}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
