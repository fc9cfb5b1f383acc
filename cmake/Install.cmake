# Installing and packaging. The layout follows the Filesystem Hierarchy:
#   lib/pellum/Pellum.prefPane/           the pane bundle, with the agent bundle in its Resources
#     Contents/Frameworks/                libpellum-framework.so, which the programs and the plug-in share
#   bin/pellum-preferences                the preferences window
#   bin/Pellum_bg                         a link to the agent in the pane bundle
#   share/applications/pellum.desktop     the menu entry
#   share/icons/hicolor/*/apps/pellum.*   the icon, SVG and PNG sizes
#   share/man/man1/                       Pellum_bg.1, pellum-preferences.1
#   share/doc/pellum/                     the user guide

install(DIRECTORY "${PELLUM_PANE_BUNDLE}" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pellum"
        USE_SOURCE_PERMISSIONS COMPONENT pellum)

if(TARGET pellum-preferences)
  install(TARGETS pellum-preferences RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT pellum)
endif()

# The agent lives in its bundle, which it finds from its own path; a relative link on PATH lets a
# terminal start it, in any prefix and in the package.
set(pellum_agent_path "${CMAKE_INSTALL_LIBDIR}/pellum/Pellum.prefPane/Contents/Resources/Pellum_bg.app/Contents/MacOS/Pellum_bg")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(agent_link_target "${pellum_agent_path}")
else()
  file(RELATIVE_PATH agent_link_target "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${pellum_agent_path}")
endif()
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/links")
file(CREATE_LINK "${agent_link_target}" "${CMAKE_BINARY_DIR}/links/Pellum_bg" SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/links/Pellum_bg" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT pellum)

configure_file(cmake/InstallDesktopEntry.cmake.in "${CMAKE_BINARY_DIR}/InstallDesktopEntry.cmake" @ONLY)
install(SCRIPT "${CMAKE_BINARY_DIR}/InstallDesktopEntry.cmake" COMPONENT pellum)
install(FILES resources/desktop/pellum.svg
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT pellum)

# PNG sizes of the icon, drawn from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(PELLUM_ICON_PNGS)
foreach(size 16 24 32 48 64 128 256)
  set(png "${CMAKE_BINARY_DIR}/icons/${size}x${size}/pellum.png")
  add_custom_command(OUTPUT ${png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/icons/${size}x${size}"
                     COMMAND ${RSVG_CONVERT} -w ${size} -h ${size}
                             "${PROJECT_SOURCE_DIR}/resources/desktop/pellum.svg" -o ${png}
                     DEPENDS "${PROJECT_SOURCE_DIR}/resources/desktop/pellum.svg"
                     COMMENT "Drawing the ${size} px icon")
  list(APPEND PELLUM_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps"
          COMPONENT pellum)
endforeach()
add_custom_target(icons ALL DEPENDS ${PELLUM_ICON_PNGS})

# Made at build time (resources/CMakeLists.txt), their settings from the settings table.
install(FILES ${PELLUM_MAN_PAGES} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT pellum)

install(FILES docs/user-guide.md docs/settings.md README.md
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT pellum)

# What an install copies, without the tests and the benchmarks: scripts/run builds only this.
add_custom_target(installable)
add_dependencies(installable pellum_framework pellum-preferences Pellum_bg PellumPanePlugIn agent_bundle_resources
                 pane_bundle_resources icons man_pages)

# cmake --build . --target uninstall removes what the last install put in place, and the folders
# of ours that are then empty.
configure_file("${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake.in" "${CMAKE_BINARY_DIR}/Uninstall.cmake" @ONLY)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P "${CMAKE_BINARY_DIR}/Uninstall.cmake")

# A Debian package: cpack -G DEB in the build folder.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "pellum")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Pellum developers <pellum@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "secondary click by holding the primary mouse button still")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Pellum posts a secondary click when the primary button is held still for a moment, so\n context menus open without a secondary button: for one-button mice, trackpads, pens,\n touchscreens and users with limited hand movement, on X11 desktops.")
set(CPACK_DEBIAN_PACKAGE_SECTION "x11")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries are found by dpkg-shlibdeps; the accessibility bus is a service.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cairo is loaded when the first ring at the pointer shows, so shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "at-spi2-core, libcairo2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "librsvg2-common")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
