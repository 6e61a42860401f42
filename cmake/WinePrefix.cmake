# Makes the Wine prefix before the tests, once: a prefix that an earlier run
# left whole is used as it is. Then starts Wine's session in it, so that
# Wine's first-run messages never land in a test's standard error. With
# -DSTOP=ON, ends the sessions that it leaves running.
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

# Makes the prefix at $ENV{WINEPREFIX} unless a run before left it whole, and
# starts a session in it; run_as is empty, or the command that runs as
# another user. Sets result_var to why the prefix is not ready, or empty.
function(start_session prefix run_as result_var)
  set(ready "${prefix}/.hello-prefix-ready")
  # A session that an interrupted run left behind would never let -w return.
  execute_process(COMMAND ${run_as} "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
  if(NOT EXISTS "${ready}" OR NOT EXISTS "${prefix}/system.reg")
    # What wineboot says as it makes a prefix (with no 32-bit Wine, that it
    # cannot open syswow64's rundll32.exe) only matters when it fails.
    execute_process(COMMAND ${run_as} "${WINE}" wineboot --init RESULT_VARIABLE status
      OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT status EQUAL 0)
      set(${result_var} "wineboot --init failed (${status}):\n${said}" PARENT_SCOPE)
      return()
    endif()
    execute_process(COMMAND ${run_as} "${WINESERVER}" -w)
    execute_process(COMMAND ${run_as} "${CMAKE_COMMAND}" -E touch "${ready}")
  endif()
  # Stays up to five minutes after its last client; STOP ends it sooner.
  execute_process(COMMAND ${run_as} "${WINESERVER}" -p300 RESULT_VARIABLE status
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT status EQUAL 0)
    set(${result_var} "wineserver -p300 failed: ${status}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${run_as} "${WINE}" wineboot
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  set(${result_var} "" PARENT_SCOPE)
endfunction()

start_session("$ENV{WINEPREFIX}" "" why)
if(why)
  message(FATAL_ERROR "${why}")
endif()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0" OR NOT NOBODY_PREFIX)
  return()
endif()
if(NOT SETPRIV)
  message(STATUS "No setpriv: refusal cases under Wine will be skipped")
  return()
endif()
file(MAKE_DIRECTORY "${NOBODY_PREFIX}")
execute_process(COMMAND chown 65534:65534 "${NOBODY_PREFIX}")
# uid 65534's own session, started the same way, so that its services hold
# no test's streams and are up before the first test needs them.
start_session("${NOBODY_PREFIX}" "${as_nobody}" why)
if(why)
  message(STATUS "As uid 65534, ${why}: refusal cases will be skipped")
  file(REMOVE_RECURSE "${NOBODY_PREFIX}")
endif()
