# What `cmake --install` puts under the prefix: the program, its desktop
# entry (which also claims quorvella:// links), its icons and its AppStream
# metainfo. scripts/install lays the same files out per user; scripts/package
# makes the signed update archive and, through CPack, a .deb.
include(GNUInstallDirs)

set(QUORVELLA_RELEASE_DATE "2025-06-02" CACHE STRING "Release date of this version (metainfo)")
set(QV_APP_ID "com.quorvella.desktop")

install(TARGETS quorvella RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/linux/${QV_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(packaging/linux/${QV_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES config/icons/app-icon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${QV_APP_ID}.svg)
set(QV_ICON_256 ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}-256.png)
add_custom_command(OUTPUT ${QV_ICON_256}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${RSVG_CONVERT} -w 256 -h 256 -f png -o ${QV_ICON_256} ${CMAKE_SOURCE_DIR}/config/icons/app-icon.svg
  DEPENDS ${CMAKE_SOURCE_DIR}/config/icons/app-icon.svg VERBATIM)
add_custom_target(app_icon_png ALL DEPENDS ${QV_ICON_256})
install(FILES ${QV_ICON_256}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${QV_APP_ID}.png)

# The .deb: the same tree under /usr. Its dependencies come from the
# program's shared libraries.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvella")
set(CPACK_PACKAGE_VENDOR "Quorvella")
set(CPACK_PACKAGE_CONTACT "Quorvella <support@${QUORVELLA_SERVICE_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Uploads finished Zoom recordings and turns them into lessons")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "education")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform plugins are only loaded, never linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
