# A standard Linux tree (GNUInstallDirs): the two programs, the help pages, the desktop
# entry, the icons, the AppStream metadata, the man page and the package's documents
# (share/doc/rowmender: the copyright file and the changelog); and a .deb built from it
# by CPack (`make package`), whose dependencies are the Debian packages of the
# libraries the programs link. The man page and the metadata carry the project's version
# (configured into the build folder and installed from there), and so does the package.

install(TARGETS rowmender rowmender-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Resources/Help
        DESTINATION ${CMAKE_INSTALL_DATADIR}/rowmender)
install(FILES ${PROJECT_SOURCE_DIR}/Resources/linux/com.vantorel.Rowmender.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PROJECT_SOURCE_DIR}/Resources/linux/com.vantorel.Rowmender.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/metainfo/com.vantorel.Rowmender.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/metainfo/com.vantorel.Rowmender.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Resources/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The man page, compressed as Debian ships man pages.
configure_file(${PROJECT_SOURCE_DIR}/cli/rowmender-cli.1.in ${CMAKE_BINARY_DIR}/man/rowmender-cli.1
               @ONLY)
set(ROWMENDER_MAN_PAGE ${CMAKE_BINARY_DIR}/man/rowmender-cli.1.gz)
add_custom_command(
  OUTPUT ${ROWMENDER_MAN_PAGE}
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/man/rowmender-cli.1 > ${ROWMENDER_MAN_PAGE}
  DEPENDS ${CMAKE_BINARY_DIR}/man/rowmender-cli.1
  COMMENT "Compressing the man page")
add_custom_target(rowmender_man ALL DEPENDS ${ROWMENDER_MAN_PAGE})
install(FILES ${ROWMENDER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# share/doc/rowmender as Debian has it: the copyright file in its machine-readable
# format, the changelog (Debian's format; its first entry is the project's version)
# compressed.
set(ROWMENDER_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/rowmender)
set(ROWMENDER_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${ROWMENDER_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/Resources/linux/changelog > ${ROWMENDER_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/Resources/linux/changelog
  COMMENT "Compressing the changelog")
add_custom_target(rowmender_changelog ALL DEPENDS ${ROWMENDER_CHANGELOG})
install(FILES ${PROJECT_SOURCE_DIR}/Resources/linux/copyright ${ROWMENDER_CHANGELOG}
        DESTINATION ${ROWMENDER_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rowmender)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vantorel Group")
set(CPACK_PACKAGE_CONTACT "The Vantorel Group <support@vantorel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "salvage the data of a damaged SQLite database")
# One string: set() with several would join them with ";" into the package's text.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Rowmender recreates every table of a damaged SQLite database in a new file and\n"
  "copies it row identifier by row identifier, so that a damaged part of the file\n"
  "costs only the rows stored in it. The damaged file is only ever read. It has a\n"
  "three-step window (rowmender) and a command for scripts (rowmender-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)  # crash reports name frames from the programs' symbol tables
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vantorel.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
