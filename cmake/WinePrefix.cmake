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
execute_process(COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/wine-session.sh" ${verb} "$ENV{WINEPREFIX}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wine-session.sh ${verb} $ENV{WINEPREFIX} failed (${status})")
endif()
