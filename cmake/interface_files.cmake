# The interface's build output must be there before it is embedded: without it the window would
# open on no application at all. Included by the build; its test runs it as a script
# (cmake -DKELDANE_UI_DIST=<folder> -P interface_files.cmake).

function(keldane_require_interface_files dist)
  if(NOT EXISTS ${dist}/index.html)
    message(FATAL_ERROR
      "The interface files are missing: ${dist}/index.html does not exist.\n"
      "Build the interface first: (cd ui && npm ci && npm run build), then build again.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  keldane_require_interface_files(${KELDANE_UI_DIST})
endif()
