# The rows of the black-box table, read from its source as gtest_add_tests
# reads a test's, so that no runner need start at build time; a test per
# runner checks that its --list names the same.
set(rows_source ${CMAKE_CURRENT_SOURCE_DIR}/blackbox/cases.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rows_source})
file(READ ${rows_source} rows_text)
# One entry a row, from its name to the next row's.
string(REPLACE ";" "" rows_text "${rows_text}")
string(REPLACE "{.name = \"" ";" entries "${rows_text}")
list(POP_FRONT entries)
set(rows "")
# Those whose wants differ before a Windows build.
set(build_rows "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^[A-Za-z0-9]+" row "${entry}")
  list(APPEND rows ${row})
  if(entry MATCHES "\\.before = ")
    list(APPEND build_rows ${row})
  endif()
endforeach()
# A suite built from a list that came out empty would pass on nothing.
if(NOT rows)
  message(FATAL_ERROR "No row of the black-box table found in ${rows_source}: "
    "each row begins {.name = \"ROW\"")
endif()

# Registers each row of the table as a test of its own, NAME.ROW, running
# COMMAND --case=ROW, and NAME_lists_its_rows. A row that skips exits 77,
# which ctest counts as skipped.
#
#   hello_add_rows(NAME COMMAND arg... [ENVIRONMENT var...] [PROPERTIES name value...])
function(hello_add_rows name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "COMMAND;ENVIRONMENT;PROPERTIES")
  foreach(row IN LISTS rows)
    add_test(NAME ${name}.${row} COMMAND ${arg_COMMAND} --case=${row})
    set_tests_properties(${name}.${row} PROPERTIES SKIP_RETURN_CODE 77
      ENVIRONMENT "${arg_ENVIRONMENT}" TIMEOUT 60 ${arg_PROPERTIES})
  endforeach()
  string(REPLACE ";" "\r?\n" listed "${rows}")
  add_test(NAME ${name}_lists_its_rows COMMAND ${arg_COMMAND} --list)
  set_tests_properties(${name}_lists_its_rows PROPERTIES
    PASS_REGULAR_EXPRESSION "^${listed}\r?\n$" ENVIRONMENT "${arg_ENVIRONMENT}" ${arg_PROPERTIES})
endfunction()
