# Makes the Wine prefix before the tests, once: a prefix that an earlier run
# left whole is used as it is. Then starts Wine's session in it, so that
# Wine's first-run messages never land in a test's standard error. With
# -DSTOP=ON, ends the sessions that it leaves running.
#
# The first Wine process of a session starts the server and Wine's own
# services, which inherit its standard streams and live as long as the
# session. Started by a test, they would hold that test's pipe or terminal
# open, and whoever reads it to its end would wait for the whole session. So
# the session starts here, on /dev/null and a log file, and serves every
# test. A new prefix is made inside that session, which then goes on: no
# second start, and no wait for the first session's services to end.
#
# Run as root, it also makes a prefix for uid 65534, and writes its path to
# NOBODY_PREFIX_FILE: mode bits stop nothing for root, and Wine runs only on a
# prefix that its user owns, so the tests that need a real refusal run Wine
# as that user there. The prefix is NOBODY_PREFIX, in the build tree, where
# nobody but root can have put anything first; or, with NOBODY_PREFIX empty
# (the user cannot reach the build tree), a fresh name that uid 65534 makes
# itself under /tmp, which STOP has that user remove: root removes nothing
# that another user can write.
#
#   -DWINE=path -DWINESERVER=path -DNOBODY_PREFIX=dir|"" -DNOBODY_PREFIX_FILE=file [-DSTOP=ON]
find_program(SETPRIV setpriv)
set(nobody "${SETPRIV}" --reuid=65534 --regid=65534 --clear-groups)
set(fresh_prefix "/tmp/hello-wineprefix-nobody-")

# Sets as_nobody to the command that runs a Wine command as uid 65534 in
# prefix, with the temporary folder that every user has: the caller's own
# TMPDIR may be closed to it.
macro(nobody_in prefix)
  set(as_nobody ${nobody} "${CMAKE_COMMAND}" -E env --unset=TMPDIR "WINEPREFIX=${prefix}"
    "HOME=${prefix}")
endmacro()

# Ends the session in prefix, run_as being empty or the command that runs as
# its user. A prefix made in it is whole once the server has saved it on the
# way out, and from then on is used as it is.
function(stop_session prefix run_as)
  execute_process(COMMAND ${run_as} "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${run_as} "${WINESERVER}" -w OUTPUT_QUIET ERROR_QUIET)
  if(EXISTS "${prefix}/.hello-prefix-made")
    execute_process(COMMAND ${run_as} "${CMAKE_COMMAND}" -E rename
      "${prefix}/.hello-prefix-made" "${prefix}/.hello-prefix-ready")
  endif()
endfunction()

if(STOP)
  stop_session("$ENV{WINEPREFIX}" "")
  if(EXISTS "${NOBODY_PREFIX_FILE}")
    file(READ "${NOBODY_PREFIX_FILE}" prefix)
    file(REMOVE "${NOBODY_PREFIX_FILE}")
    if(SETPRIV AND IS_DIRECTORY "${prefix}")
      nobody_in("${prefix}")
      stop_session("${prefix}" "${as_nobody}")
      # Only a prefix made for this run goes, and by its own user; the build
      # tree's stays for the next.
      if(prefix MATCHES "^${fresh_prefix}[A-Za-z0-9]+$")
        execute_process(COMMAND ${nobody} rm -rf "${prefix}")
      endif()
    endif()
  endif()
  return()
endif()

# Starts a session in prefix, making the prefix in it unless a run before
# left it whole; run_as is empty, or the command that runs as another user.
# Sets result_var to why the prefix is not ready, or empty.
function(start_session prefix run_as result_var)
  # A session that an interrupted run left behind would keep its own ways.
  execute_process(COMMAND ${run_as} "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
  # The server runs in the prefix, which must be there before it.
  execute_process(COMMAND ${run_as} "${CMAKE_COMMAND}" -E make_directory "${prefix}")
  # Stays up to five minutes after its last client; STOP ends it sooner.
  execute_process(COMMAND ${run_as} "${WINESERVER}" -p300 RESULT_VARIABLE status
    INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  if(NOT status EQUAL 0)
    set(${result_var} "wineserver -p300 failed: ${status}" PARENT_SCOPE)
    return()
  endif()
  if(EXISTS "${prefix}/.hello-prefix-ready" AND EXISTS "${prefix}/system.reg")
    execute_process(COMMAND ${run_as} "${WINE}" wineboot
      INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
    set(${result_var} "" PARENT_SCOPE)
    return()
  endif()
  # What wineboot says as it makes a prefix (with no 32-bit Wine, that it
  # cannot open syswow64's rundll32.exe) only matters when it fails. A file,
  # not a pipe, which the services it starts would hold open.
  string(MD5 name "${prefix}")
  set(log "${CMAKE_CURRENT_BINARY_DIR}/wineboot-${name}.log")
  execute_process(COMMAND ${run_as} "${WINE}" wineboot --init RESULT_VARIABLE status
    INPUT_FILE /dev/null OUTPUT_FILE "${log}" ERROR_FILE "${log}")
  file(READ "${log}" said)
  file(REMOVE "${log}")
  if(NOT status EQUAL 0)
    set(${result_var} "wineboot --init failed (${status}):\n${said}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${run_as} "${CMAKE_COMMAND}" -E touch "${prefix}/.hello-prefix-made")
  set(${result_var} "" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "$ENV{WINEPREFIX}/.hello-prefix-ready")
  message(STATUS "Making the Wine prefix $ENV{WINEPREFIX}")
endif()
start_session("$ENV{WINEPREFIX}" "" why)
if(why)
  message(FATAL_ERROR "${why}")
endif()

file(REMOVE "${NOBODY_PREFIX_FILE}")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  return()
endif()
if(NOT SETPRIV)
  message(STATUS "No setpriv: refusal cases under Wine will be skipped")
  return()
endif()
if(NOBODY_PREFIX)
  set(prefix "${NOBODY_PREFIX}")
  # Handed over once, when made: root changes nothing of that user's after.
  if(NOT EXISTS "${prefix}")
    file(MAKE_DIRECTORY "${prefix}")
    execute_process(COMMAND chown 65534:65534 "${prefix}")
  endif()
else()
  # Made by the user itself, under a name no one can have taken first: root
  # hands nothing over.
  execute_process(COMMAND ${nobody} mktemp -d "${fresh_prefix}XXXXXXXX"
    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "uid 65534 could not make a Wine prefix under /tmp (${status})")
  endif()
endif()
if(NOT EXISTS "${prefix}/.hello-prefix-ready")
  message(STATUS "Making uid 65534's Wine prefix ${prefix}")
endif()
file(WRITE "${NOBODY_PREFIX_FILE}" "${prefix}")
# uid 65534's own session, started the same way, so that its services hold
# no test's streams and are up before the first test needs them.
nobody_in("${prefix}")
start_session("${prefix}" "${as_nobody}" why)
if(why)
  message(FATAL_ERROR "As uid 65534, ${why}")
endif()
