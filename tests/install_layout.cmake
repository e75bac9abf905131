# Installs the built tree into a scratch prefix and checks that the installed program,
# reached through PREFIX/bin, finds the library directory beside itself.
set(prefix "${BUILD}/install-layout-test")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(expected_files lib/vistrelo/vistrelo lib/vistrelo/lib lib/vistrelo/cgi
  lib/vistrelo/lib/gallery_src.html lib/vistrelo/lib/vl_app.js)
if(PAGE_LIBRARIES)
  # The album page's map libraries, from npm, are installed with the page.
  list(APPEND expected_files lib/vistrelo/lib/leaflet.js lib/vistrelo/lib/leaflet.markercluster.js
    lib/vistrelo/lib/vl_atlas_50m.js
    lib/vistrelo/lib/vl_atlas_10m.js lib/vistrelo/lib/vl_places.json)
endif()
foreach(path ${expected_files})
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "missing ${path}")
  endif()
endforeach()
if(NOT IS_SYMLINK "${prefix}/bin/vistrelo")
  message(FATAL_ERROR "bin/vistrelo is not a symbolic link")
endif()
execute_process(COMMAND "${prefix}/bin/vistrelo" -catalogue
  ERROR_VARIABLE log RESULT_VARIABLE status)
file(REAL_PATH "${prefix}/lib/vistrelo/lib" expected)
string(FIND "${log}" "Using library directory ${expected}\n" found)
if(NOT status EQUAL 0 OR found EQUAL -1)
  message(FATAL_ERROR "status ${status}, log:\n${log}")
endif()
file(REMOVE_RECURSE "${prefix}")
