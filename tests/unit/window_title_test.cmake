# The window title is a build-time setting: a restaurant's own name, quotes,
# backslashes and accents included, reaches the window's configuration as
# written; a title of more than one line is refused when configuring.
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

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "window title test: default, own name and two lines all as expected")
