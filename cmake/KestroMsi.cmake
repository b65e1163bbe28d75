# `msi`: the Windows installer kestro-pos-<version>-x64.msi in the build folder, made by
# Debian's wixl from packaging/windows/. It packs the window program, the WebView2 loader
# beside it, SQLite's e_sqlite3.dll (the outbox's database) and the support tool; the first two can be given as files (for example ones
# signed after the build), the support tool is always this build's.
set(KESTRO_MSI_PROGRAM "" CACHE FILEPATH "kestro-pos.exe for the installer; empty takes this build's")
set(KESTRO_MSI_WEBVIEW2_LOADER "" CACHE FILEPATH
    "WebView2Loader.dll for the installer; empty takes the one of the WebView2 SDK")

set(_program "${KESTRO_MSI_PROGRAM}")
set(_program_target)
if(_program STREQUAL "" AND TARGET kestro-pos)
  set(_program $<TARGET_FILE:kestro-pos>)
  set(_program_target kestro-pos)
endif()
set(_loader "${KESTRO_MSI_WEBVIEW2_LOADER}")
if(_loader STREQUAL "" AND TARGET kestro-pos AND KESTRO_WINDOW_BACKEND STREQUAL "webview2")
  include(${PROJECT_SOURCE_DIR}/cmake/KestroWebView2.cmake)
  set(_loader ${KESTRO_WEBVIEW2_LOADER_DLL})
endif()

set(_msi ${CMAKE_BINARY_DIR}/kestro-pos-${PROJECT_VERSION}-x64.msi)
set(_script ${PROJECT_SOURCE_DIR}/packaging/windows/build-msi.cmake)
if(_program STREQUAL "" OR _loader STREQUAL "")
  # Said when the target is built, so a build without the window still configures.
  add_custom_target(msi
    COMMAND ${CMAKE_COMMAND} -E echo
            "msi: this build has no kestro-pos.exe or no WebView2Loader.dll: build the window with the"
            "WebView2 backend, or give KESTRO_MSI_PROGRAM and KESTRO_MSI_WEBVIEW2_LOADER"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()
add_custom_command(
  OUTPUT ${_msi}
  COMMAND ${CMAKE_COMMAND} -DVERSION=${PROJECT_VERSION} -DPROGRAM=${_program} -DLOADER=${_loader}
          -DCLI=$<TARGET_FILE:kestro-pos-cli> -DSQLITE=${KESTRO_SQLITE_DLL} -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico
          -DOUTPUT=${_msi} -P ${_script}
  DEPENDS ${_script} ${PROJECT_SOURCE_DIR}/packaging/windows/kestro-pos.wxs ${PROJECT_SOURCE_DIR}/icons/icon.ico
          ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt
          ${_program_target} ${_program} ${_loader} ${KESTRO_SQLITE_DLL} kestro-pos-cli
  COMMENT "Building the installer kestro-pos-${PROJECT_VERSION}-x64.msi"
  VERBATIM)
add_custom_target(msi DEPENDS ${_msi})
