# Checks what the shipped program is made of, beyond how it behaves:
#   -DPROGRAM=path -DKIND=static|windows [-DOBJDUMP=path]
find_program(FILE_COMMAND file REQUIRED)
execute_process(COMMAND "${FILE_COMMAND}" -b "${PROGRAM}" OUTPUT_VARIABLE description)
message(STATUS "${PROGRAM}: ${description}")

if(KIND STREQUAL "static")
  if(NOT description MATCHES "statically linked")
    message(FATAL_ERROR "not statically linked")
  endif()
elseif(KIND STREQUAL "windows")
  if(NOT description MATCHES "^PE32\\+ executable \\(console\\) x86-64")
    message(FATAL_ERROR "not a 64-bit Windows console program")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE headers)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${import}")
    message(STATUS "imports ${dll}")
    # The system's own DLLs; no run time of the compiler's. The C run time
    # is msvcrt.dll, which every Windows has, or, built in MSYS2's UCRT64,
    # the Universal CRT (ucrtbase.dll, through its api-ms-win-crt-* sets),
    # which Windows 10 and later have, and 7 and 8 once updated.
    string(TOLOWER "${dll}" dll_name)
    if(NOT dll_name MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
      message(FATAL_ERROR "imports ${dll}, which is no system DLL")
    endif()
  endforeach()
endif()
