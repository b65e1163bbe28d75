# What the .deb installs, and its metadata: `cpack -G DEB` in the build folder.
include(GNUInstallDirs)

if(TARGET kestro-pos)
  install(TARGETS kestro-pos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS kestro-pos-cli kestro-virtual-printer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestro-pos.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_icon "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME kestro-pos.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro-pos)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KesTro")
set(CPACK_PACKAGE_CONTACT "KesTro")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestro POS - Sistema de Punto de Venta")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KesTro")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Library dependencies come from dpkg-shlibdeps; the virtual printer draws
# with DejaVu Sans Mono, which no library pulls in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core")
include(CPack)
