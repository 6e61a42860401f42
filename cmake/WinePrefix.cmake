# Makes the Wine prefix once, before any test, so that Wine's first-run
# messages never land in a test's standard error; with -DSTOP=ON, ends the
# session that it leaves running.
#
# The first Wine process of a session starts the server and Wine's own
# services, which inherit its standard streams and live as long as the
# session. Started by a test, they would hold that test's pipe or terminal
# open, and whoever reads it to its end would wait for the whole session. So
# the session starts here, on /dev/null, and serves every test.
#
# Run as root, it also makes NOBODY_PREFIX for uid 65534: mode bits stop
# nothing for root, and Wine runs only on a prefix that its user owns, so the
# tests that need a real refusal run Wine as that user there.
if(STOP)
  execute_process(COMMAND "${WINESERVER}" -k)
  return()
endif()

# A session that an interrupted run left behind would never let -w return.
execute_process(COMMAND "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineboot --init failed: ${result}")
endif()
execute_process(COMMAND "${WINESERVER}" -w)
# Stays up to five minutes after its last client; STOP ends it sooner.
execute_process(COMMAND "${WINESERVER}" -p300 RESULT_VARIABLE result
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "wineserver -p300 failed: ${result}")
endif()
execute_process(COMMAND "${WINE}" wineboot
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(NOT uid STREQUAL "0" OR NOT NOBODY_PREFIX)
  return()
endif()
if(NOT SETPRIV)
  message(STATUS "No setpriv: refusal cases under Wine will be skipped")
  return()
endif()
file(MAKE_DIRECTORY "${NOBODY_PREFIX}")
execute_process(COMMAND chown 65534:65534 "${NOBODY_PREFIX}")
set(as_nobody "${SETPRIV}" --reuid=65534 --regid=65534 --clear-groups
    "${CMAKE_COMMAND}" -E env "WINEPREFIX=${NOBODY_PREFIX}" "HOME=${NOBODY_PREFIX}")
execute_process(COMMAND ${as_nobody} "${WINE}" wineboot --init RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(STATUS "wineboot --init as uid 65534 failed (${result}): refusal cases will be skipped")
  file(REMOVE_RECURSE "${NOBODY_PREFIX}")
  return()
endif()
execute_process(COMMAND ${as_nobody} "${WINESERVER}" -w)
