# Runs PROGRAM and checks the refusal of a host other than Windows: exit
# status 1, nothing on standard output, exactly the two lines on standard
# error with this host's system name.
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "Error: This tool is designed for Windows systems only.\nDetected OS: ${SYSTEM}\n")
if(NOT status STREQUAL "1")
  message(FATAL_ERROR "exit status ${status}, expected 1")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "unexpected standard output: [${out}]")
endif()
if(NOT err STREQUAL expected)
  message(FATAL_ERROR "standard error was\n[${err}]\nexpected\n[${expected}]")
endif()
