# Each way the stand-in is wrong, the row that meets it, and the whole of
# what the runner must find of that row, as a regular expression: each
# check of the runner's, seen to fail on the one fault it is there for.
set(wrong_ways
  [[exit-0 CctvIsFile status 0, want 1]]
  [[greets-after-line CctvIsFile stdout "@GREETING@\\n", want ""]]
  [[greets-crlf Fresh stdout "@GREETING@\\r\\n", want "@GREETING@\\n"]]
  [[wrong-path CctvIsFile stderr after the head "mkdir cctv/abc: [^"]*\\n", want "mkdir cctv: [^"]*\\n"]]
  [[no-line-feed CctvIsFile stderr after the head "mkdir cctv: [^"\\]*", want "mkdir cctv: [^"]*\\n"]]
  [[empty-cause CctvJunctionToFile stderr after the head "mkdir cctv[/abc]*: \\n", want "mkdir cctv[/abc]*: \.\.\.\\n"]]
  [[utc-head CctvIsFile stderr head "[^"]*" is not local time, from "[^"]*" to "[^"]*"]]
  [[line-in-two FailureLineIsOneRequest stderr requests 2, want 1]]
  [[greeting-in-two GreetingIsOneRequest stdout requests 2, want 1]]
  [[abc-unmade OnlyLeafMissing tree {"d cctv"}, want {"d cctv", "d cctv/abc"}]]
  [[remakes SecondRunChangesNothing after a second run, identities "[^"]*", want "[^"]*"]]
  [[ansi-line LineInScriptsShows screen "[^"]*", want "[^"]*\\n"]])
if(NOT WIN32)
  # Only a system that keeps modes checks them. A list cannot hold the ";"
  # between two findings, so "." stands for it.
  list(APPEND wrong_ways
    [[private-modes Fresh mode of cctv "0700", want "0755". mode of cctv/abc "0700", want "0755"]])
endif()
foreach(entry IN LISTS wrong_ways)
  string(REPLACE "@GREETING@" "${greeting}" entry "${entry}")
  string(REGEX MATCH "^([^ ]+) ([^ ]+) (.*)$" parts "${entry}")
  set(test ${suite}_catches.${CMAKE_MATCH_1})
  add_test(NAME ${test}
    COMMAND ${run_runner} --program=$<TARGET_FILE:wrong_hello>
            --line-probe=$<TARGET_FILE:wrong_hello> --case=${CMAKE_MATCH_2})
  set_tests_properties(${test} PROPERTIES
    PASS_REGULAR_EXPRESSION "\nFAIL ${CMAKE_MATCH_2}: ${CMAKE_MATCH_3}\r?\n"
    ENVIRONMENT "${runner_env};HELLO_WRONG_WAY=${CMAKE_MATCH_1}" TIMEOUT 60
    ${hello_run_properties})
endforeach()
