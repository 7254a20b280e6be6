# The GTK/WebKit desktop shell with the interface files embedded in it.

pkg_check_modules(KELDANE_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(KELDANE_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(KELDANE_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)

# Host tool, built before anything that embeds.
add_library(keldane_embed_support STATIC
  ${PROJECT_SOURCE_DIR}/tools/embed/brotli.cpp
  ${PROJECT_SOURCE_DIR}/tools/embed/mime_type.cpp
  ${PROJECT_SOURCE_DIR}/tools/embed/source_writer.cpp)
target_include_directories(keldane_embed_support PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(keldane_embed_support PUBLIC PkgConfig::KELDANE_BROTLI_ENC)
add_executable(keldane-embed ${PROJECT_SOURCE_DIR}/tools/embed/main.cpp)
target_link_libraries(keldane-embed PRIVATE keldane_embed_support)

# The interface's build output, globbed at every build, so a new or removed file re-runs the
# configuration and a changed one re-runs the embedding.
include(${CMAKE_CURRENT_LIST_DIR}/interface_files.cmake)
set(KELDANE_UI_DIST ${PROJECT_SOURCE_DIR}/ui/dist)
keldane_require_interface_files(${KELDANE_UI_DIST})
file(GLOB_RECURSE KELDANE_UI_DIST_FILES CONFIGURE_DEPENDS ${KELDANE_UI_DIST}/*)
set(KELDANE_PAGE_DIR ${KELDANE_UI_DIST})
set(KELDANE_PAGE_FILES ${KELDANE_UI_DIST_FILES})
# The window's icons: small sizes only, so start-up decodes a few kilobytes. The 512-pixel
# assets/keldane-icon.png is the desktop entry's.
set(KELDANE_ICON_SIZES 16 32 48 64 128)
set(KELDANE_ICON_ARGS)
set(KELDANE_ICONS)
foreach(size IN LISTS KELDANE_ICON_SIZES)
  list(APPEND KELDANE_ICON_ARGS icon-${size}=${PROJECT_SOURCE_DIR}/assets/keldane-icon-${size}.png)
  list(APPEND KELDANE_ICONS ${PROJECT_SOURCE_DIR}/assets/keldane-icon-${size}.png)
endforeach()

set(KELDANE_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
  OUTPUT ${KELDANE_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND keldane-embed ${KELDANE_EMBEDDED_SOURCE} ${KELDANE_PAGE_DIR} ${KELDANE_ICON_ARGS}
  DEPENDS keldane-embed ${KELDANE_PAGE_FILES} ${KELDANE_ICONS}
  COMMENT "Embedding the interface files from ${KELDANE_PAGE_DIR}"
  VERBATIM)

file(GLOB KELDANE_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/gtk/*.cpp)
add_library(keldane_shell STATIC ${KELDANE_SHELL_SOURCES} ${KELDANE_EMBEDDED_SOURCE})
target_link_libraries(keldane_shell
  PUBLIC keldane_core
  PRIVATE PkgConfig::KELDANE_WEBKIT PkgConfig::KELDANE_BROTLI_DEC)

# Test-only host: the same application with WebKit automation allowed, driven by WebKitWebDriver.
add_executable(keldane-automation-host ${PROJECT_SOURCE_DIR}/tools/automation_host.cpp)
target_link_libraries(keldane-automation-host PRIVATE keldane_desktop PkgConfig::KELDANE_WEBKIT)
