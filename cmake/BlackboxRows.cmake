# Writes a CTest file with one test for each row that a black-box runner
# lists, NAME.ROW, each running the runner on that row alone:
#   -DNAME=name -DLISTER=runner -DSPEC=file -DOUT=file
# SPEC sets command, environment and properties for every row.
include(${SPEC})
execute_process(COMMAND ${LISTER} --list
  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${LISTER} --list failed (${result}):\n${errors}")
endif()
# A Windows runner ends its lines with CR LF.
string(REPLACE "\r" "" listed "${listed}")
string(REGEX REPLACE "\n$" "" listed "${listed}")
string(REPLACE "\n" ";" rows "${listed}")

set(quoted "")
foreach(part IN LISTS command)
  string(APPEND quoted " [==[${part}]==]")
endforeach()
set(text "")
foreach(row IN LISTS rows)
  string(APPEND text
    "add_test([==[${NAME}.${row}]==]${quoted} [==[--case=${row}]==])\n"
    "set_tests_properties([==[${NAME}.${row}]==] PROPERTIES SKIP_RETURN_CODE 77"
    " ENVIRONMENT [==[${environment}]==] ${properties})\n")
endforeach()
file(WRITE ${OUT} "${text}")
