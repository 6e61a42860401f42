# What every test that runs a target's program under Wine needs.
set(hello_run_properties "")
set(hello_run_env "")
if(hello_wine)
  set(hello_run_env
    "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix"
    "WINEDEBUG=-all"
    # No Mono or Gecko prompt while the prefix is made, and no menu entries
    # or file types written into the user's home: nothing here needs them,
    # and nothing of a run may outlive its build tree.
    "WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=")
  set(hello_run_properties FIXTURES_REQUIRED wine)
  # Wine, watched: a program of a session whose server has gone is ended,
  # and one whose server crashed runs again in the session started anew.
  set(hello_wine_run ${CMAKE_CURRENT_SOURCE_DIR}/on-wine.sh ${CMAKE_CROSSCOMPILING_EMULATOR})
  if(NOT EXISTS "${PROJECT_BINARY_DIR}/wineprefix/.hello-prefix-ready")
    message(STATUS "The first test run makes a Wine prefix in ${PROJECT_BINARY_DIR}/wineprefix "
      "(some seconds, as many on 2 cores as on 15, and more on a busy machine)")
  endif()
  set(prefix_args "-DWINE=${CMAKE_CROSSCOMPILING_EMULATOR}" "-DWINESERVER=${HELLO_WINESERVER}")
  add_test(NAME wine_prefix
    COMMAND ${CMAKE_COMMAND} ${prefix_args} -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefix.cmake)
  set_tests_properties(wine_prefix PROPERTIES
    FIXTURES_SETUP wine ENVIRONMENT "${hello_run_env}" TIMEOUT 120)
  add_test(NAME wine_stop
    COMMAND ${CMAKE_COMMAND} ${prefix_args} -DSTOP=ON
            -P ${PROJECT_SOURCE_DIR}/cmake/WinePrefix.cmake)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${hello_run_env}" TIMEOUT 120)
  # Nothing that a test writes in the prefix's folders reaches the home.
  # Z:, the host's root, is how the tests reach the build tree's programs.
  set(links ${CMAKE_CURRENT_SOURCE_DIR}/wine-prefix-links.sh ${PROJECT_BINARY_DIR}/wineprefix)
  add_test(NAME wine_prefix_links_stay_in_it COMMAND ${links})
  set_tests_properties(wine_prefix_links_stay_in_it PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 60)
  # A session started on a prefix made before makes a link that leads out
  # of it, as Wine's update of a prefix makes them, a plain folder again. The
  # link leads to a folder beside the prefix whose name begins with the
  # prefix's, which no look at a path's beginning alone may take for the
  # prefix. The session starts anew, so no other test runs meanwhile.
  add_test(NAME wine_session_makes_links_out_plain COMMAND bash -c [[
    links=$1 prefix=$2 session=$3
    home=$prefix-home link=$prefix/drive_c/users/Public/hello-home
    mkdir -p "$home" && rm -rf "$link" && ln -s "$home" "$link" || exit 1
    if "$links" "$prefix" >/dev/null; then echo "the look at the prefix's links missed $link, to $home"; exit 1; fi
    bash "$session" stop "$prefix" && bash "$session" start "$prefix" "$PPID" || exit 1
    if [ -L "$link" ] || [ ! -d "$link" ]; then echo "the session left $link, a link to $home"; exit 1; fi
    rmdir "$link" "$home"]] - ${links} ${PROJECT_SOURCE_DIR}/cmake/wine-session.sh)
  set_tests_properties(wine_session_makes_links_out_plain PROPERTIES FIXTURES_REQUIRED wine RUN_SERIAL ON
    ENVIRONMENT "${hello_run_env};WINE=${CMAKE_CROSSCOMPILING_EMULATOR};WINESERVER=${HELLO_WINESERVER}" TIMEOUT 120)
endif()
