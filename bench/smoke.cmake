# Runs each benchmark in its quick mode; fails only when one does not run or prints nothing.
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${program} --quick RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  message("${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} --quick exited with '${rc}': ${err}")
  endif()
  string(FIND "${out}" "== " header)
  if(header LESS 0)
    message(FATAL_ERROR "${program} --quick printed no figures")
  endif()
endforeach()
