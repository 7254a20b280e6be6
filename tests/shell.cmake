# Window tests: the shell's own modules in keldane_tests, and the real keldane binary
# against a private X server.

file(GLOB_RECURSE KELDANE_SHELL_TEST_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/gtk/*_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed/*_test.cpp)

if(NOT TARGET keldane-embed)
  # Built without the GTK shell: its tests have nothing to test.
  set_source_files_properties(${KELDANE_SHELL_TEST_SOURCES} PROPERTIES HEADER_FILE_ONLY ON)
  return()
endif()

target_link_libraries(keldane_tests PRIVATE keldane_shell keldane_embed_support PkgConfig::KELDANE_WEBKIT)
# Only the test that compares with the embedded folder recompiles when that folder changes.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/platform/gtk/page_assets_test.cpp
  PROPERTIES COMPILE_DEFINITIONS "KELDANE_EMBEDDED_PAGE_DIR=\"${KELDANE_PAGE_DIR}\"")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KELDANE_WINDOW_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/e2e/native/keldane_window.py)
add_test(NAME ShellWindow.StaysUpAndDrawsUnderX
  COMMAND Python3::Interpreter ${KELDANE_WINDOW_SCRIPT} stays-up $<TARGET_FILE:keldane>
          ${PROJECT_SOURCE_DIR}/test-artifacts/shell)
add_test(NAME ShellWindow.ExitsWith101WithoutDisplay
  COMMAND Python3::Interpreter ${KELDANE_WINDOW_SCRIPT} no-display $<TARGET_FILE:keldane>)
set_tests_properties(ShellWindow.StaysUpAndDrawsUnderX ShellWindow.ExitsWith101WithoutDisplay
  PROPERTIES TIMEOUT 300)

# Building without the interface's files stops with a message that says how to build them.
add_test(NAME Build.RefusesToEmbedWithoutTheInterfaceFiles
  COMMAND ${CMAKE_COMMAND} -DKELDANE_UI_DIST=${CMAKE_CURRENT_BINARY_DIR}/no-interface-here
          -P ${PROJECT_SOURCE_DIR}/cmake/interface_files.cmake)
set_tests_properties(Build.RefusesToEmbedWithoutTheInterfaceFiles PROPERTIES
  # CMake wraps long messages, so any run of blanks may be a line break, within the path too.
  PASS_REGULAR_EXPRESSION "The interface files are missing:.*/no-interface-here/index.html[ \n]+does[ \n]+not[ \n]+exist")
