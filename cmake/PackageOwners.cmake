# Run by CPack on each package it has made, before it copies the package out
# and sums it: every entry's owner becomes root, whoever built it, so that
# one commit packs the same bytes for every builder. libarchive, which packs
# CPack's archives, records the builder's own user and group, and CMake 3.25
# has no setting for them.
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
    execute_process(COMMAND perl "${CMAKE_CURRENT_LIST_DIR}/zip-owners.pl" "${package}"
      RESULT_VARIABLE status)
  else()
    continue()
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not give the entries of ${package} root as their owner (${status})")
  endif()
endforeach()
