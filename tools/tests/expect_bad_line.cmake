# Runs the host simulator on a script whose third line is bad and checks how it stops.
execute_process(COMMAND ${PROGRAM} --check --script ${SCRIPT}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 2)
  message(FATAL_ERROR "exit code ${code}, expected 2\n${out}\n${err}")
endif()
if(NOT err MATCHES "bad_script.jsonl:3: unknown step \"dance\"")
  message(FATAL_ERROR "no line number and reason on standard error:\n${err}")
endif()
if(out MATCHES "never" OR out MATCHES "script done")
  message(FATAL_ERROR "the replay went on after the bad line:\n${out}")
endif()
