# What `cmake --install` puts in place, and the packages CPack makes of it.
include(GNUInstallDirs)

# The programs. The command-line writer is optional in the tree, hence the check.
foreach(program IN ITEMS korvex-card-writer korvex-write)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The desktop integration: menu entry, icon and AppStream metainfo, all named by the app's id.
if(UNIX AND NOT APPLE)
  set(desktop_files ${CMAKE_CURRENT_LIST_DIR}/linux)
  configure_file(${desktop_files}/${KCW_APP_ID}.metainfo.xml.in
                 ${CMAKE_BINARY_DIR}/packaging/${KCW_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${desktop_files}/${KCW_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${desktop_files}/${KCW_APP_ID}.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${KCW_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# The package's name, version and texts.
set(CPACK_PACKAGE_NAME korvex-card-writer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
     "Korvex Card Writer writes a 32 MiB flash image into a card attached to a"
     "serial port. Pick the port, press Start and choose the image file: the tool"
     "greets the card, moves the line to 115200 baud, erases the card's flash and"
     "writes the image."
     ""
     "Serial ports usually belong to the dialout group: join it to use them.")
set(KCW_PACKAGE_MAINTAINER "Korvex Card Writer team"
    CACHE STRING "The packages' maintainer: a name and <e-mail address>")
set(CPACK_PACKAGE_CONTACT "${KCW_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB)
  # korvex-card-writer_<version>_<arch>.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  # The runtime dependencies (the Qt libraries and what they need) come from the programs' real
  # shared-library needs, through dpkg-shlibdeps, not from a list kept by hand.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

# Windows: a portable zip and an NSIS installer, made apart from CPack.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows/WindowsPackages.cmake)
endif()
