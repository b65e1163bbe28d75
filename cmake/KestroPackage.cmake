# What the .deb packages install, and their metadata: `cpack -G DEB` in the build folder.
#   kestro-pos        the window, its desktop entry and icons: what a till installs
#   kestro-pos-tools  the command-line client and the virtual printer (Cairo, Pango, fonts)
include(GNUInstallDirs)

set(KESTRO_PACKAGE_MAINTAINER "KesTro <soporte@kestro.example>" CACHE STRING
    "Maintainer field of the packages: a name and an address")
if(NOT KESTRO_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "KESTRO_PACKAGE_MAINTAINER must read 'Name <address>': ${KESTRO_PACKAGE_MAINTAINER}")
endif()

set(_packages)
if(TARGET kestro-pos)
  # Without the window there is nothing for a desktop entry to open.
  list(APPEND _packages shell)
  install(TARGETS kestro-pos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT shell)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestro-pos.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT shell)
  foreach(_icon "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
    list(GET _icon 0 _size)
    list(GET _icon 1 _file)
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
            RENAME kestro-pos.png COMPONENT shell)
  endforeach()
endif()
list(APPEND _packages tools)
install(TARGETS kestro-pos-cli kestro-virtual-printer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# Each package carries its copyright file, its changelog and the manual page of
# each program, compressed the way Debian wants them (gzip -9, no name or time stamp).
set(_package_name_shell kestro-pos)
set(_package_name_tools kestro-pos-tools)
set(_programs_shell kestro-pos)
set(_programs_tools kestro-pos-cli kestro-virtual-printer)
set(_doc_outputs)
foreach(_component ${_packages})
  set(PACKAGE ${_package_name_${_component}})
  set(VERSION ${PROJECT_VERSION})
  set(_dir ${CMAKE_BINARY_DIR}/packaging/${PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${_dir}/copyright @ONLY)
  set(_gzipped changelog)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${_dir}/changelog @ONLY)
  foreach(_program ${_programs_${_component}})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${_program}.1 ${_dir}/${_program}.1 @ONLY)
    list(APPEND _gzipped ${_program}.1)
  endforeach()
  foreach(_file ${_gzipped})
    add_custom_command(OUTPUT ${_dir}/${_file}.gz
                       COMMAND gzip -9nkf ${_dir}/${_file}
                       DEPENDS ${_dir}/${_file}
                       VERBATIM)
    list(APPEND _doc_outputs ${_dir}/${_file}.gz)
    if(NOT _file STREQUAL "changelog")
      install(FILES ${_dir}/${_file}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_component})
    endif()
  endforeach()
  install(FILES ${_dir}/copyright ${_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE} COMPONENT ${_component})
endforeach()
add_custom_target(kestro_package_docs ALL DEPENDS ${_doc_outputs})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${_packages})
set(CPACK_PACKAGE_NAME kestro-pos)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KesTro")
set(CPACK_PACKAGE_CONTACT "${KESTRO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTRO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Library dependencies come from dpkg-shlibdeps, per package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_SHELL_PACKAGE_NAME kestro-pos)
set(CPACK_DEBIAN_SHELL_DESCRIPTION
    "restaurant point-of-sale window that prints on network receipt printers
Kestro POS - Sistema de Punto de Venta.
.
Opens the restaurant's point-of-sale web application, served by one HTTPS
origin fixed when the package was built, in a window of its own, and lets
the pages of that origin print tickets by station on ESC/POS receipt
printers over the network, open the cash drawer, keep the list of printers
and find printers on the local network.
.
The virtual printer and the command-line client are in kestro-pos-tools.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestro-pos-tools)
# The virtual printer draws with DejaVu Sans Mono, which no library pulls in.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "receipt printer stand-in and command-line client for Kestro POS
Tools for setting up and checking the printers of Kestro POS without a
till or without a printer.
.
kestro-pos-cli calls one of the shell's printer commands from a terminal,
with the same printer list file as the window.
.
kestro-virtual-printer listens on raw TCP like an ESC/POS receipt printer
and draws each job it receives as a picture and a transcript.")
include(CPack)
