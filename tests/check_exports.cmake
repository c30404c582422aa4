# Fails unless the dynamic symbol table of LIB defines exactly the public functions.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
set(expected velomet_cancel velomet_cleanup velomet_init velomet_last_error
             velomet_last_error_code velomet_options_init velomet_result_json velomet_run
             velomet_run_ex velomet_set_tick velomet_version)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  got:      ${names}\n  expected: ${expected}")
endif()
message(STATUS "exports: ${names}")
