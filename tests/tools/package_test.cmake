# Builds the .deb packages with cpack into a temporary folder, checks their
# control fields, unpacks each into a temporary root with dpkg-deb -x, checks
# what each installs, and runs lintian on them.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DWITH_WINDOW=0|1 -DLINTIAN=... -P package_test.cmake
cmake_minimum_required(VERSION 3.25)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "package test: ${text}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

execute_process(
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B "${WORK_DIR}/out" --config "${BUILD_DIR}/CPackConfig.cmake"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("cpack failed (${rc}):\n${out}\n${err}")
endif()

set(packages kestro-pos-tools)
if(WITH_WINDOW)
  list(PREPEND packages kestro-pos)
endif()
file(GLOB debs RELATIVE "${WORK_DIR}/out" "${WORK_DIR}/out/*.deb")
set(names)
foreach(deb ${debs})
  if(NOT deb MATCHES "^(kestro-pos(-tools)?)_1\\.0\\.0_[a-z0-9]+\\.deb$")
    fail("unexpected file name ${deb}")
  endif()
  list(APPEND names ${CMAKE_MATCH_1})
  set(deb_${CMAKE_MATCH_1} "${WORK_DIR}/out/${deb}")
endforeach()
list(SORT names)
if(NOT names STREQUAL packages)
  fail("expected the packages ${packages}, cpack made: ${debs}")
endif()

function(control_field out package field)
  execute_process(COMMAND dpkg-deb -f "${deb_${package}}" ${field} OUTPUT_VARIABLE got
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${got}" PARENT_SCOPE)
endfunction()

# Control fields. The synopsis says what the package is to someone who has
# never heard of it; the extended description follows it.
set(synopsis_kestro-pos "restaurant point-of-sale window that prints on network receipt printers")
set(synopsis_kestro-pos-tools "receipt printer stand-in and command-line client for Kestro POS")
foreach(package ${packages})
  foreach(field_value "Package=${package}" "Version=1.0.0" "Maintainer=KesTro <soporte@kestro.example>")
    string(REPLACE "=" ";" pair "${field_value}")
    list(GET pair 0 field)
    list(GET pair 1 want)
    control_field(got ${package} ${field})
    if(NOT got STREQUAL want)
      fail("${package}: control field ${field} is '${got}', expected '${want}'")
    endif()
  endforeach()
  control_field(description ${package} Description)
  string(REGEX MATCH "^[^\n]*" summary "${description}")
  if(NOT summary STREQUAL synopsis_${package})
    fail("${package}: the synopsis is '${summary}'")
  endif()
  if(NOT description MATCHES "\n [^\n]+")
    fail("${package}: no extended description: ${description}")
  endif()
endforeach()

# A till installs only the window: no drawing libraries, no fonts. The tools
# bring Cairo, Pango and the font the virtual printer draws with.
if(WITH_WINDOW)
  control_field(depends kestro-pos Depends)
  if(NOT depends MATCHES "libwebkit2gtk-4\\.1-0")
    fail("kestro-pos Depends lacks WebKitGTK: ${depends}")
  endif()
  if(depends MATCHES "cairo|pango|fonts-")
    fail("kestro-pos depends on what only the virtual printer needs: ${depends}")
  endif()
endif()
control_field(depends kestro-pos-tools Depends)
if(NOT depends MATCHES "fonts-dejavu-core" OR NOT depends MATCHES "libcairo2" OR NOT depends MATCHES "libpango")
  fail("kestro-pos-tools Depends lacks fonts-dejavu-core or the drawing libraries: ${depends}")
endif()
if(depends MATCHES "webkit|gtk")
  fail("kestro-pos-tools depends on the window's toolkit: ${depends}")
endif()

# Every file of each package, and nothing else.
set(files_kestro-pos
    usr/bin/kestro-pos
    usr/share/applications/kestro-pos.desktop
    usr/share/doc/kestro-pos/changelog.gz
    usr/share/doc/kestro-pos/copyright
    usr/share/icons/hicolor/128x128/apps/kestro-pos.png
    usr/share/icons/hicolor/256x256/apps/kestro-pos.png
    usr/share/icons/hicolor/32x32/apps/kestro-pos.png
    usr/share/man/man1/kestro-pos.1.gz)
set(files_kestro-pos-tools
    usr/bin/kestro-pos-cli
    usr/bin/kestro-virtual-printer
    usr/share/doc/kestro-pos-tools/changelog.gz
    usr/share/doc/kestro-pos-tools/copyright
    usr/share/man/man1/kestro-pos-cli.1.gz
    usr/share/man/man1/kestro-virtual-printer.1.gz)
foreach(package ${packages})
  set(root_${package} "${WORK_DIR}/root-${package}")
  execute_process(COMMAND dpkg-deb -x "${deb_${package}}" "${root_${package}}" RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("dpkg-deb -x ${package} failed: ${err}")
  endif()
  file(GLOB_RECURSE files RELATIVE "${root_${package}}" "${root_${package}}/*")
  list(SORT files)
  if(NOT files STREQUAL files_${package})
    fail("${package} holds:\n  ${files}\nexpected:\n  ${files_${package}}")
  endif()
  file(READ "${root_${package}}/usr/share/doc/${package}/copyright" copyright)
  if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     OR NOT copyright MATCHES "\nFiles: \\*\nCopyright: [0-9]+ KesTro\nLicense: Apache-2.0\n"
     OR NOT copyright MATCHES "\nLicense: Apache-2.0\n [^\n]+\n.*/usr/share/common-licenses/Apache-2.0")
    fail("${package}: the copyright file does not license the package under Apache-2.0 in the "
         "machine-readable form:\n${copyright}")
  endif()
endforeach()

set(tools "${root_kestro-pos-tools}/usr/bin")
foreach(program kestro-pos-cli kestro-virtual-printer)
  execute_process(COMMAND test -x "${tools}/${program}" RESULT_VARIABLE not_executable)
  if(not_executable)
    fail("/usr/bin/${program} is not executable")
  endif()
endforeach()
# The unpacked programs run: the two tools answer their usage texts.
execute_process(COMMAND "${tools}/kestro-virtual-printer" --help RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "usage: kestro-virtual-printer")
  fail("the installed kestro-virtual-printer did not run: ${rc} ${err}")
endif()
execute_process(COMMAND "${tools}/kestro-pos-cli" --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: kestro-pos-cli")
  fail("the installed kestro-pos-cli did not run: ${rc} ${out}")
endif()

if(WITH_WINDOW)
  set(root "${root_kestro-pos}")
  execute_process(COMMAND test -x "${root}/usr/bin/kestro-pos" RESULT_VARIABLE not_executable)
  if(not_executable)
    fail("/usr/bin/kestro-pos is not executable")
  endif()
  file(STRINGS "${root}/usr/share/applications/kestro-pos.desktop" lines)
  foreach(line "[Desktop Entry]" "Type=Application" "Name=Kestro POS" "Exec=kestro-pos" "Icon=kestro-pos")
    list(FIND lines "${line}" at)
    if(at LESS 0)
      fail("the desktop entry lacks '${line}'")
    endif()
  endforeach()

  # Each hicolor icon is a PNG of its folder's size (width and height from IHDR).
  foreach(size 32 128 256)
    file(READ "${root}/usr/share/icons/hicolor/${size}x${size}/apps/kestro-pos.png" head LIMIT 24 HEX)
    math(EXPR want_hex "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${want_hex}" 2 -1 want_hex)
    string(LENGTH "${want_hex}" len)
    while(len LESS 8)
      string(PREPEND want_hex "0")
      math(EXPR len "${len} + 1")
    endwhile()
    if(NOT head STREQUAL "89504e470d0a1a0a0000000d49484452${want_hex}${want_hex}")
      fail("${size}x${size} icon is not a ${size} x ${size} PNG: ${head}")
    endif()
  endforeach()
endif()

# lintian, as a Debian archive would run it: no error and no warning on either package.
if(NOT LINTIAN)
  fail("lintian is not installed (scripts/install-deps.sh installs it)")
endif()
set(deb_files)
foreach(package ${packages})
  list(APPEND deb_files "${deb_${package}}")
endforeach()
# One run for both: lintian's start-up is most of its time.
execute_process(COMMAND "${LINTIAN}" --fail-on error,warning --no-tag-display-limit ${deb_files}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("lintian found errors or warnings (${rc}):\n${out}${err}")
endif()
message(STATUS "lintian:\n${out}")

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "package test: ${debs}")
