# What `cmake --install` puts in place, and the packages CPack makes of it.
include(GNUInstallDirs)

install(TARGETS korvex-card-writer korvex-write RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program that runs each card of korvex-write, which finds it at this path from its own.
if(TARGET korvex-write-card)
  install(TARGETS korvex-write-card RUNTIME DESTINATION lib/korvex-card-writer)
endif()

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

  # Manual pages (with the version and date filled in) and the changelog, compressed as Debian
  # wants them: gzip -9 without a name or time stamp, so that a build always gives the same bytes.
  set(kcw_compressed "")
  function(kcw_gzip source output)
    add_custom_command(OUTPUT ${output} COMMAND gzip -9n -c ${source} > ${output}
                       DEPENDS ${source} VERBATIM)
    set(kcw_compressed ${kcw_compressed} ${output} PARENT_SCOPE)
  endfunction()
  set(kcw_man_pages korvex-card-writer)
  if(TARGET korvex-write)
    list(APPEND kcw_man_pages korvex-write)
  endif()
  foreach(page IN LISTS kcw_man_pages)
    configure_file(${desktop_files}/man/${page}.1.in ${CMAKE_BINARY_DIR}/packaging/man/${page}.1
                   @ONLY)
    kcw_gzip(${CMAKE_BINARY_DIR}/packaging/man/${page}.1 ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  kcw_gzip(${desktop_files}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  add_custom_target(kcw_compressed_docs ALL DEPENDS ${kcw_compressed})

  # Debian's place for the package's documents, whatever the project's name.
  set(kcw_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/korvex-card-writer)
  install(FILES ${desktop_files}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${kcw_doc_dir})
  if(TARGET korvex-write)
    install(FILES ${desktop_files}/completion/korvex-write
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endif()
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
set(kcw_project_contact "Korvex Card Writer developers <dev@korvex.example>")
set(KCW_PACKAGE_MAINTAINER "${kcw_project_contact}"
    CACHE STRING "The packages' maintainer: a name and <e-mail address>")
# Debian wants a contact that mail reaches; a build directory may hold an older value without one.
if(NOT KCW_PACKAGE_MAINTAINER MATCHES "^[^<]+ <[^>@]+@[^>]+>$")
  message(WARNING "KCW_PACKAGE_MAINTAINER '${KCW_PACKAGE_MAINTAINER}' is no name and <address>: "
                  "the project's own contact is used")
  set_property(CACHE KCW_PACKAGE_MAINTAINER PROPERTY VALUE "${kcw_project_contact}")
endif()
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
