# Makes the Wine prefix before the tests, once: a prefix that an earlier run
# left whole is used as it is. Then starts Wine's session in it, so that
# Wine's first-run messages never land in a test's standard error. With
# -DSTOP=ON, ends the sessions that it leaves running, each once its server
# has gone, and removes what Wine made for them under TMPDIR.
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
# NOBODY_PREFIX_FILE, with the TMPDIR of that user's session on the next
# line: mode bits stop nothing for root, and Wine runs only on a prefix that
# its user owns, so the tests that need a real refusal run Wine as that user
# there. Wine finds a session's server through TMPDIR, so the session and
# every test in it share that one folder, which the user makes afresh and
# STOP has the user remove. The prefix is NOBODY_PREFIX, in the build tree,
# where nobody but root can have put anything first; or, with NOBODY_PREFIX
# empty (the user cannot reach the build tree), wineprefix in a folder of
# the user's own that only it and root can write, kept for the next run
# (hello-wine-nobody-KEY under TMPDIR where the user may write there, else
# /tmp). Where another user holds that name, a folder made afresh serves,
# and STOP has the user remove it: root removes nothing that another user
# can write.
#
#   -DWINE=path -DWINESERVER=path -DNOBODY_PREFIX=dir|"" -DNOBODY_PREFIX_FILE=file [-DSTOP=ON]
find_program(SETPRIV setpriv)
set(nobody "${SETPRIV}" --reuid=65534 --regid=65534 --clear-groups)
# Read by bash from its standard input, which root opens: the user that
# runs it may not reach the clone.
set(session_script "${CMAKE_CURRENT_LIST_DIR}/wine-session.sh")
# The server that wine-session.sh asks, for root's session and, through
# nobody_in, for uid 65534's.
set(ENV{WINESERVER} "${WINESERVER}")

# Sets as_nobody to the command that runs a command as uid 65534 in prefix,
# with tmp as its TMPDIR.
macro(nobody_in prefix tmp)
  set(as_nobody ${nobody} "${CMAKE_COMMAND}" -E env "TMPDIR=${tmp}" "WINEPREFIX=${prefix}"
    "HOME=${prefix}" "WINESERVER=${WINESERVER}")
endmacro()

# Ends the session in prefix, run_as being empty or the command that runs as
# its user. A prefix made in it is whole once the server has gone, having
# saved it, and from then on is used as it is.
function(stop_session prefix run_as)
  execute_process(COMMAND ${run_as} bash -s stop "${prefix}" INPUT_FILE "${session_script}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The Wine session in ${prefix} did not end")
  endif()
  if(EXISTS "${prefix}/.hello-prefix-made")
    execute_process(COMMAND ${run_as} "${CMAKE_COMMAND}" -E rename
      "${prefix}/.hello-prefix-made" "${prefix}/.hello-prefix-ready")
  endif()
endfunction()

if(STOP)
  stop_session("$ENV{WINEPREFIX}" "")
  if(EXISTS "${NOBODY_PREFIX_FILE}" AND SETPRIV)
    file(STRINGS "${NOBODY_PREFIX_FILE}" recorded)
    list(GET recorded 0 prefix)
    list(GET recorded 1 tmp)
    list(GET recorded 2 fate)
    if(IS_DIRECTORY "${prefix}")
      nobody_in("${prefix}" "${tmp}")
      stop_session("${prefix}" "${as_nobody}")
    endif()
    # The session's folder goes, and by its own user; so does a prefix made
    # afresh. A kept one stays for the next run.
    set(gone "${tmp}")
    if(fate STREQUAL "remove")
      get_filename_component(folder "${prefix}" DIRECTORY)
      list(APPEND gone "${folder}")
    endif()
    foreach(folder IN LISTS gone)
      execute_process(COMMAND ${nobody} chmod -R u+rwx "${folder}" ERROR_QUIET)
      execute_process(COMMAND ${nobody} rm -rf "${folder}")
      if(EXISTS "${folder}" OR IS_SYMLINK "${folder}")
        message(FATAL_ERROR "uid 65534 could not remove ${folder}")
      endif()
    endforeach()
  endif()
  return()
endif()

# Starts a session in prefix, making the prefix in it unless a run before
# left it whole; run_as is empty, or the command that runs as another user.
# Sets result_var to why the prefix is not ready, or empty.
function(start_session prefix run_as result_var)
  # A session that an interrupted run left behind would keep its own ways.
  execute_process(COMMAND ${run_as} bash -s stop "${prefix}" INPUT_FILE "${session_script}"
    OUTPUT_QUIET ERROR_QUIET)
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

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  return()
endif()
if(NOT SETPRIV)
  message(STATUS "No setpriv: refusal cases under Wine will be skipped")
  return()
endif()
# Where the user makes its folders: the caller's TMPDIR where it may write
# there (pam_tmpdir's /tmp/user/0 is closed to it), else /tmp.
set(base /tmp)
if(DEFINED ENV{TMPDIR} AND NOT "$ENV{TMPDIR}" STREQUAL "")
  execute_process(COMMAND ${nobody} test -d "$ENV{TMPDIR}" -a -w "$ENV{TMPDIR}" -a -x "$ENV{TMPDIR}"
    RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(base "$ENV{TMPDIR}")
  endif()
endif()
# Sets var to a folder that uid 65534 makes afresh in base, named name-XXXXXXXX.
function(nobody_makes var name)
  execute_process(COMMAND ${nobody} mktemp -d "${base}/${name}-XXXXXXXX"
    OUTPUT_VARIABLE folder OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "uid 65534 could not make a folder in ${base} (${status})")
  endif()
  set(${var} "${folder}" PARENT_SCOPE)
endfunction()
nobody_makes(tmp hello-wine-session)
set(fate keep)
if(NOBODY_PREFIX)
  set(prefix "${NOBODY_PREFIX}")
  # Handed over once, when made: root changes nothing of that user's after.
  if(NOT EXISTS "${prefix}")
    file(MAKE_DIRECTORY "${prefix}")
    execute_process(COMMAND chown 65534:65534 "${prefix}")
  endif()
else()
  # A folder of the user's own, made by the user, kept only while it is
  # still what was made: no link, the user's, and closed to everyone else.
  string(MD5 key "${NOBODY_PREFIX_FILE}")
  string(SUBSTRING "${key}" 0 12 key)
  set(home "${base}/hello-wine-nobody-${key}")
  execute_process(COMMAND ${nobody} mkdir -m 700 "${home}" OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND stat -c "%u %a %F" "${home}" OUTPUT_VARIABLE found
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT found STREQUAL "65534 700 directory")
    message(STATUS "uid 65534's Wine prefix cannot be kept in ${home}, which is not a folder "
      "of that user's alone (${found}): making one afresh, for this run only")
    nobody_makes(home hello-wine-nobody)
    set(fate remove)
  endif()
  set(prefix "${home}/wineprefix")
endif()
if(NOT EXISTS "${prefix}/.hello-prefix-ready")
  message(STATUS "Making uid 65534's Wine prefix ${prefix}")
endif()
file(WRITE "${NOBODY_PREFIX_FILE}" "${prefix}\n${tmp}\n${fate}\n")
# uid 65534's own session, started the same way, so that its services hold
# no test's streams and are up before the first test needs them.
nobody_in("${prefix}" "${tmp}")
start_session("${prefix}" "${as_nobody}" why)
if(why)
  message(FATAL_ERROR "As uid 65534, ${why}")
endif()
