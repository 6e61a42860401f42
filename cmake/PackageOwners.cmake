# Run by CPack on each package it has made, before it copies the package out
# and sums it: every entry's owner becomes root, whoever built it, so that
# one commit packs the same bytes for every builder. libarchive, which packs
# CPack's archives, records the builder's own user and group, and CMake 3.25
# has no setting for them. The install steps have set SOURCE_DATE_EPOCH to
# the time the entries carry.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    # Unpacked and packed again by GNU tar, which names the owner: the same
    # entries in the same order, their modes and times as they were.
    set(unpacked "${package}.unpacked")
    file(REMOVE_RECURSE "${unpacked}")
    file(MAKE_DIRECTORY "${unpacked}")
    execute_process(COMMAND tar -tzf "${package}" OUTPUT_FILE "${unpacked}.list"
      RESULT_VARIABLE status)
    if(status EQUAL 0)
      execute_process(COMMAND tar -xpzf "${package}" -C "${unpacked}" RESULT_VARIABLE status)
    endif()
    if(status EQUAL 0)
      execute_process(
        COMMAND tar --format=gnu --owner=root:0 --group=root:0 --no-recursion -C "${unpacked}"
                --verbatim-files-from -T "${unpacked}.list" -cf -
        COMMAND gzip -9n
        OUTPUT_FILE "${package}" RESULTS_VARIABLE statuses)
      if(NOT statuses STREQUAL "0;0")
        set(status "${statuses}")
      endif()
    endif()
    file(REMOVE "${unpacked}.list")
    file(REMOVE_RECURSE "${unpacked}")
  elseif(package MATCHES "\\.zip$")
    # Debian's reproducible-builds normalizer zeroes the owner in each
    # entry's Unix extra field, in the central directory and the local
    # headers alike, and gives every entry the time the install gave it.
    find_program(strip_nondeterminism strip-nondeterminism)
    if(NOT strip_nondeterminism)
      message(FATAL_ERROR "No strip-nondeterminism here, to give the entries of ${package} root "
        "as their owner (Debian: strip-nondeterminism)")
    endif()
    # Without a time it would give every entry 1980's first second.
    set(timestamp "")
    if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[1-9][0-9]*$")
      set(timestamp --timestamp "$ENV{SOURCE_DATE_EPOCH}")
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 "${strip_nondeterminism}" --type zip ${timestamp}
              "${package}"
      RESULT_VARIABLE status)
  else()
    continue()
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not give the entries of ${package} root as their owner (${status})")
  endif()
endforeach()
