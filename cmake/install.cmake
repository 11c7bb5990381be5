# What `cmake --install` puts under the prefix: the program, its desktop
# entry (which also claims quorvella:// links), its icons, its AppStream
# metainfo and the package's documents. scripts/install lays the same files
# out per user; scripts/package makes the signed update archive and, through
# CPack, a .deb.
include(GNUInstallDirs)

set(QV_APP_ID "com.quorvella.desktop")
set(QV_HOMEPAGE "https://${QUORVELLA_SERVICE_HOST}")
set(QV_CONTACT "Quorvella <support@${QUORVELLA_SERVICE_HOST}>")

# The release date: set it, or it is the date of the commit the build is
# made from (UTC), or without git today's date.
# (A build folder configured before kept a fixed default: dropped.)
get_property(qv_date_help CACHE QUORVELLA_RELEASE_DATE PROPERTY HELPSTRING)
if(qv_date_help STREQUAL "Release date of this version (metainfo)")
  unset(QUORVELLA_RELEASE_DATE CACHE)
endif()
set(QUORVELLA_RELEASE_DATE "" CACHE STRING "Release date of this version (YYYY-MM-DD); empty: the commit's date")
set(QV_RELEASE_DATE "${QUORVELLA_RELEASE_DATE}")
set(QV_RELEASE_EPOCH "")
if(QV_RELEASE_DATE STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE QV_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_result ERROR_QUIET)
    if(NOT git_result EQUAL 0 OR NOT QV_RELEASE_EPOCH MATCHES "^[0-9]+$")
      set(QV_RELEASE_EPOCH "")
    endif()
    # A new commit configures again, so the date follows it.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --absolute-git-dir
      OUTPUT_VARIABLE qv_git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(qv_git_dir AND EXISTS "${qv_git_dir}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qv_git_dir}/logs/HEAD")
    endif()
  endif()
  if(QV_RELEASE_EPOCH STREQUAL "")
    string(TIMESTAMP QV_RELEASE_EPOCH "%s" UTC)
  endif()
else()
  if(NOT QV_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
    message(FATAL_ERROR "QUORVELLA_RELEASE_DATE must be YYYY-MM-DD, not ${QV_RELEASE_DATE}")
  endif()
  execute_process(COMMAND date -u -d "${QV_RELEASE_DATE} 12:00:00" +%s
    OUTPUT_VARIABLE QV_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
execute_process(COMMAND date -u -d "@${QV_RELEASE_EPOCH}" +%Y-%m-%d
  OUTPUT_VARIABLE QV_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND date -u -R -d "@${QV_RELEASE_EPOCH}"
  OUTPUT_VARIABLE QV_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
string(SUBSTRING "${QV_RELEASE_DATE}" 0 4 QV_RELEASE_YEAR)

install(TARGETS quorvella RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/linux/${QV_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(packaging/linux/${QV_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(FILES config/icons/app-icon.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${QV_APP_ID}.svg)
set(QV_ICON_PNGS "")
foreach(size 48 64 128 256)
  set(png ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -f png -o ${png} ${CMAKE_SOURCE_DIR}/config/icons/app-icon.svg
    DEPENDS ${CMAKE_SOURCE_DIR}/config/icons/app-icon.svg VERBATIM)
  list(APPEND QV_ICON_PNGS ${png})
  install(FILES ${png}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${QV_APP_ID}.png)
endforeach()
add_custom_target(app_icon_png ALL DEPENDS ${QV_ICON_PNGS})

# The package's documents: its copyright and its changelog (the Debian form,
# compressed the way the Debian policy asks).
configure_file(packaging/linux/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
configure_file(packaging/linux/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(QV_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${QV_CHANGELOG_GZ}
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${QV_CHANGELOG_GZ})
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${QV_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(packaging/linux/quorvella.1.in ${CMAKE_BINARY_DIR}/packaging/quorvella.1 @ONLY)
set(QV_MANPAGE_GZ ${CMAKE_BINARY_DIR}/packaging/quorvella.1.gz)
add_custom_command(OUTPUT ${QV_MANPAGE_GZ}
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/quorvella.1
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/quorvella.1 VERBATIM)
add_custom_target(package_manpage ALL DEPENDS ${QV_MANPAGE_GZ})
install(FILES ${QV_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The .deb: the same tree under /usr. Its dependencies come from the
# program's shared libraries, and those it only loads or reaches for.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvella")
set(CPACK_PACKAGE_VENDOR "Quorvella")
set(CPACK_PACKAGE_CONTACT "${QV_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Uploads finished Zoom recordings and turns them into lessons")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvella lives in the tray for teachers who record their classes with Zoom.
It watches the folder where Zoom saves local recordings, waits until each
recording is finished, uploads it and asks the Quorvella service to make the
lesson, then tells you when the lesson is ready.

Uploads resume after a lost connection, and lessons can also be made on this
computer. This system package is updated by the system's package manager;
the per-user install updates itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "education")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QV_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform plugins are only loaded, never linked; every request is
# HTTPS, checked against the system's authorities.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)
