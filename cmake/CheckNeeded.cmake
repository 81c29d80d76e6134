# A test run as `cmake -DPROGRAMS=a;b -DREFUSED=libx.so.1;liby.so.2 -P CheckNeeded.cmake`: fails
# when one of the programs names one of the refused libraries as NEEDED in its dynamic section,
# that is, when the loader would map it at every start instead of on demand.
find_program(READELF readelf REQUIRED)
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${READELF} --dynamic --wide ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the dynamic section of ${program}")
  endif()
  foreach(library IN LISTS REFUSED)
    string(REPLACE "." "\\." pattern "${library}")
    if(dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${pattern}\\]")
      message(FATAL_ERROR "${program} needs ${library} at start-up")
    endif()
  endforeach()
endforeach()
message(STATUS "none of the programs needs ${REFUSED}")
