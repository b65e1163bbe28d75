# The window title is a build-time setting: a restaurant's own name, quotes,
# backslashes and accents included, reaches the window's configuration as
# written; a title of more than one line is refused when configuring. A
# plain-HTTP POS origin configures only in a development build, which says so
# in its title.
#   cmake -DSOURCE=tests/unit/build_config -DWORK_DIR=... -DCXX=... -P window_title_test.cmake
cmake_minimum_required(VERSION 3.25)

# configure_probe(OUT [TITLE]): without a title the build keeps its default.
function(configure_probe out)
  file(REMOVE_RECURSE "${WORK_DIR}")
  set(args -S "${SOURCE}" -B "${WORK_DIR}" -DCMAKE_CXX_COMPILER=${CXX})
  if(ARGC GREATER 1)
    list(APPEND args "-DKESTRO_WINDOW_TITLE=${ARGV1}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(${out} "${rc};${err}" PARENT_SCOPE)
endfunction()

function(title_of out)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE log
                  ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "window title test: the probe did not build:\n${log}")
  endif()
  execute_process(COMMAND "${WORK_DIR}/print_title" OUTPUT_VARIABLE title)
  set(${out} "${title}" PARENT_SCOPE)
endfunction()

configure_probe(r)
title_of(got)
if(NOT got STREQUAL "Kestro POS - Quimbaral")
  message(FATAL_ERROR "window title test: the default title is '${got}'")
endif()

set(own "Kestro POS - Café \"El Río\" \\ Sevilla")
configure_probe(r "${own}")
title_of(got)
if(NOT got STREQUAL own)
  message(FATAL_ERROR "window title test: configured '${own}', the build has '${got}'")
endif()

configure_probe(r "Kestro POS\nSegunda línea")
list(GET r 0 rc)
if(rc EQUAL 0 OR NOT r MATCHES "KESTRO_WINDOW_TITLE must be one line of text")
  message(FATAL_ERROR "window title test: a title of two lines was not refused: ${r}")
endif()

# A web developer's plain-HTTP origin: refused but in a development (Debug) build,
# whose title bar then names it.
function(configure_with out)
  file(REMOVE_RECURSE "${WORK_DIR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK_DIR}" -DCMAKE_CXX_COMPILER=${CXX} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(${out} "${rc};${err}" PARENT_SCOPE)
endfunction()
set(dev_origin -DKESTRO_POS_ORIGIN=http://localhost:5173)
foreach(refused "-DCMAKE_BUILD_TYPE=Release" "-DCMAKE_BUILD_TYPE=RelWithDebInfo;-DKESTRO_DEV_BUILD=ON"
                "-DCMAKE_BUILD_TYPE=Debug")
  configure_with(r ${refused} ${dev_origin})
  list(GET r 0 rc)
  if(rc EQUAL 0 OR NOT r MATCHES "development build")
    message(FATAL_ERROR "window title test: ${refused} took a plain-HTTP origin: ${r}")
  endif()
endforeach()
configure_with(r -DCMAKE_BUILD_TYPE=Debug -DKESTRO_DEV_BUILD=ON -DKESTRO_POS_ORIGIN=http://pos.example:8080)
if(r MATCHES "^0;" OR NOT r MATCHES "http://localhost:PORT or")
  message(FATAL_ERROR "window title test: a development build took a plain-HTTP origin off this machine: ${r}")
endif()
configure_with(r -DCMAKE_BUILD_TYPE=Debug -DKESTRO_DEV_BUILD=ON ${dev_origin})
title_of(got)
if(NOT got STREQUAL "Kestro POS - Quimbaral [desarrollo: http://localhost:5173]")
  message(FATAL_ERROR "window title test: a development build's title is '${got}'")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "window title test: default, own name, two lines and the development build all as expected")
