# cmake -DMANIFEST=<install_manifest.txt> -P uninstall.cmake
#
# Removes the files a `cmake --install` listed in its manifest, and nothing
# else: no directory (they may be shared, such as <prefix>/bin) and no file
# the manifest does not name.
if(NOT MANIFEST)
  message(FATAL_ERROR "MANIFEST is not set")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} not found (it is written by make install)")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  elseif(EXISTS "${path}")
    message(WARNING "not removed, it is now a directory: ${path}")
  endif()
endforeach()
