# The WebView2 SDK for the Windows window: fetched by scripts/fetch-webview2-sdk.sh
# (`dotnet restore` of one pinned version) into NuGet's package folder.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/webview2-sdk/webview2-sdk.csproj _wv2_line
     REGEX "Include=\"Microsoft.Web.WebView2\"")
string(REGEX MATCH "Version=\"\\[([0-9.]+)\\]\"" _wv2_match "${_wv2_line}")
set(KESTRO_WEBVIEW2_VERSION ${CMAKE_MATCH_1})
if(DEFINED ENV{NUGET_PACKAGES})
  set(_wv2_packages $ENV{NUGET_PACKAGES})
else()
  set(_wv2_packages $ENV{HOME}/.nuget/packages)
endif()
set(KESTRO_WEBVIEW2_SDK "${_wv2_packages}/microsoft.web.webview2/${KESTRO_WEBVIEW2_VERSION}" CACHE PATH
    "Folder of the Microsoft.Web.WebView2 package (scripts/fetch-webview2-sdk.sh prints it)")
set(KESTRO_WEBVIEW2_HEADER ${KESTRO_WEBVIEW2_SDK}/build/native/include/WebView2.h)
set(KESTRO_WEBVIEW2_LOADER_DLL ${KESTRO_WEBVIEW2_SDK}/runtimes/win-x64/native/WebView2Loader.dll)
if(NOT EXISTS ${KESTRO_WEBVIEW2_HEADER} OR NOT EXISTS ${KESTRO_WEBVIEW2_LOADER_DLL})
  message(FATAL_ERROR "The WebView2 SDK ${KESTRO_WEBVIEW2_VERSION} is not in ${KESTRO_WEBVIEW2_SDK}: "
                      "run scripts/fetch-webview2-sdk.sh, or set KESTRO_WEBVIEW2_SDK")
endif()

# mingw names the header eventtoken.h; the SDK includes EventToken.h.
set(_wv2_shim ${CMAKE_BINARY_DIR}/webview2-shim)
file(WRITE ${_wv2_shim}/EventToken.h.tmp "#include <eventtoken.h>\n")
file(COPY_FILE ${_wv2_shim}/EventToken.h.tmp ${_wv2_shim}/EventToken.h ONLY_IF_DIFFERENT)
file(REMOVE ${_wv2_shim}/EventToken.h.tmp)

# As system headers (-isystem): the SDK's MSVC pragmas would warn otherwise.
if(TARGET kestro_webview2_sdk)
  return()
endif()
add_library(kestro_webview2_sdk INTERFACE)
target_include_directories(kestro_webview2_sdk SYSTEM INTERFACE ${KESTRO_WEBVIEW2_SDK}/build/native/include
                                                                 ${_wv2_shim})
target_link_libraries(kestro_webview2_sdk INTERFACE ole32 uuid)
