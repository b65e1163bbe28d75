# Everything the shell is configured with is fixed here, at build time.
set(KESTRO_POS_ORIGIN "https://pos.kestro.example" CACHE STRING
    "The https origin whose root page the window shows")
set(KESTRO_CDN_ORIGIN "https://cdn.kestro.example" CACHE STRING
    "The script CDN origin named in the content policy")
set(KESTRO_APP_ID "com.kestro.pos" CACHE STRING "Application identifier")
set(KESTRO_WINDOW_TITLE "Kestro POS - Quimbaral" CACHE STRING
    "The window's title: the product and the restaurant's name")
set(KESTRO_TRUSTED_CERT "" CACHE FILEPATH
    "Test and demo builds only: a PEM certificate accepted for the POS origin's host")
option(KESTRO_FULLSCREEN "Open the window full screen without decorations, for tills that show nothing else" OFF)
set(KESTRO_SCAN_SUBNET "" CACHE STRING
    "Pins the discovery scan to this /24 prefix (for example 127.0.0); empty detects it")

# A web developer's loop: the shell on their own dev server, which speaks plain HTTP.
option(KESTRO_DEV_BUILD
       "Development build (Debug only): the POS origin may be http://localhost:PORT or http://127.0.0.1:PORT" OFF)
if(KESTRO_DEV_BUILD AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  message(FATAL_ERROR "KESTRO_DEV_BUILD is for development builds only: configure it with "
                      "-DCMAKE_BUILD_TYPE=Debug (this build is '${CMAKE_BUILD_TYPE}'). A release build's POS "
                      "origin is https.")
endif()
set(KESTRO_TITLE_SUFFIX "")
if(KESTRO_POS_ORIGIN MATCHES "^http://")
  if(NOT KESTRO_DEV_BUILD)
    message(FATAL_ERROR "KESTRO_POS_ORIGIN=${KESTRO_POS_ORIGIN} is plain HTTP, which only a development build "
                        "takes: -DCMAKE_BUILD_TYPE=Debug -DKESTRO_DEV_BUILD=ON, for a web developer's own server "
                        "and never for a till. A release build's POS origin is https, without a path.")
  endif()
  if(NOT KESTRO_POS_ORIGIN MATCHES "^http://(localhost|127\\.0\\.0\\.1):[0-9]+$")
    message(FATAL_ERROR "A development build's plain-HTTP POS origin is http://localhost:PORT or "
                        "http://127.0.0.1:PORT, not ${KESTRO_POS_ORIGIN}")
  endif()
  set(KESTRO_TITLE_SUFFIX " [desarrollo: ${KESTRO_POS_ORIGIN}]")
elseif(NOT KESTRO_POS_ORIGIN MATCHES "^https://[^/]+$")
  message(FATAL_ERROR "KESTRO_POS_ORIGIN must be an https origin without a path: ${KESTRO_POS_ORIGIN}")
endif()
if(KESTRO_DEV_BUILD)
  set(KESTRO_DEV_BUILD_VALUE true)
else()
  set(KESTRO_DEV_BUILD_VALUE false)
endif()
if(NOT KESTRO_CDN_ORIGIN MATCHES "^https://[^/:]+$")
  message(FATAL_ERROR "KESTRO_CDN_ORIGIN must be an https origin without port or path: ${KESTRO_CDN_ORIGIN}")
endif()
if(KESTRO_WINDOW_TITLE STREQUAL "" OR KESTRO_WINDOW_TITLE MATCHES "[\n\r]|\\)kestro_title")
  message(FATAL_ERROR "KESTRO_WINDOW_TITLE must be one line of text: '${KESTRO_WINDOW_TITLE}'")
endif()
if(NOT KESTRO_SCAN_SUBNET STREQUAL "" AND NOT KESTRO_SCAN_SUBNET MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "KESTRO_SCAN_SUBNET must be three dotted numbers, like 127.0.0")
endif()

if(KESTRO_FULLSCREEN)
  set(KESTRO_FULLSCREEN_CXX true)
else()
  set(KESTRO_FULLSCREEN_CXX false)
endif()

set(KESTRO_TRUSTED_CERT_PEM "")
if(NOT KESTRO_TRUSTED_CERT STREQUAL "")
  file(READ "${KESTRO_TRUSTED_CERT}" KESTRO_TRUSTED_CERT_PEM)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/../config/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/kestro/build_config.hpp @ONLY)
if(WIN32)
  # The numbers of the executables' version table (config/windows/version_info.rc).
  configure_file(${CMAKE_CURRENT_LIST_DIR}/../config/windows/version_resource.h.in
                 ${CMAKE_BINARY_DIR}/generated/kestro/version_resource.h @ONLY)
endif()
