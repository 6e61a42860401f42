# Makes the Wine prefix once, before any test, so that Wine's first-run
# messages never land in a test's standard error; with -DSTOP=ON, ends the
# sessions that it leaves running.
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
find_program(SETPRIV setpriv)
set(as_nobody "${SETPRIV}" --reuid=65534 --regid=65534 --clear-groups
    "${CMAKE_COMMAND}" -E env "WINEPREFIX=${NOBODY_PREFIX}" "HOME=${NOBODY_PREFIX}")

if(STOP)
  execute_process(COMMAND "${WINESERVER}" -k)
  if(SETPRIV AND NOBODY_PREFIX AND IS_DIRECTORY "${NOBODY_PREFIX}")
    execute_process(COMMAND ${as_nobody} "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
  endif()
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
if(NOT uid STREQUAL "0" OR NOT NOBODY_PREFIX)
  return()
endif()
if(NOT SETPRIV)
  message(STATUS "No setpriv: refusal cases under Wine will be skipped")
  return()
endif()
execute_process(COMMAND ${as_nobody} "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
file(MAKE_DIRECTORY "${NOBODY_PREFIX}")
execute_process(COMMAND chown 65534:65534 "${NOBODY_PREFIX}")
execute_process(COMMAND ${as_nobody} "${WINE}" wineboot --init RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(STATUS "wineboot --init as uid 65534 failed (${result}): refusal cases will be skipped")
  file(REMOVE_RECURSE "${NOBODY_PREFIX}")
  return()
endif()
execute_process(COMMAND ${as_nobody} "${WINESERVER}" -w)
# uid 65534's own session, started the same way, so that its services hold
# no test's streams and are up before the first test needs them.
execute_process(COMMAND ${as_nobody} "${WINESERVER}" -p300
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
execute_process(COMMAND ${as_nobody} "${WINE}" wineboot
  INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
