# Starts Wine's session for the tests, making the prefix in it first unless
# a run before left it whole, so that Wine's first-run messages never land
# in a test's standard error and its services hold no test's streams. With
# -DSTOP=ON, ends that session once its server has gone, and removes what
# Wine made for it under TMPDIR. The prefix is WINEPREFIX, in the build
# tree; everything of a run is its user's, and goes with the build tree.
#
#   -DWINE=path -DWINESERVER=path [-DSTOP=ON]
set(ENV{WINE} "${WINE}")
set(ENV{WINESERVER} "${WINESERVER}")
if(STOP)
  set(verb stop)
else()
  set(verb start)
  if(NOT EXISTS "$ENV{WINEPREFIX}/.hello-prefix-ready")
    message(STATUS "Making the Wine prefix $ENV{WINEPREFIX}")
  endif()
endif()
# ctest, which runs this, runs no cleanup fixture when it is interrupted:
# the session ends once ctest has gone, whatever ends it.
set(watched "")
if(NOT STOP)
  execute_process(COMMAND bash -c "ps -o ppid= -p $PPID" OUTPUT_VARIABLE ctest
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(ctest MATCHES "^[0-9]+$")
    set(watched ${ctest})
  endif()
endif()
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/wine-session.sh" ${verb} "$ENV{WINEPREFIX}"
  ${watched} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wine-session.sh ${verb} $ENV{WINEPREFIX} failed (${status})")
endif()
