# Makes the Wine prefix once, before any test, so that Wine's first-run
# messages never land in a test's standard error.
execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed: ${result}")
endif()
execute_process(COMMAND "${WINESERVER}" -w)
