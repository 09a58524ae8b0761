# Install layout (GNUInstallDirs) and the Debian package built from the same rules:
#   bin/vostel_mail
#   <libdir>/vostel-mail/app.so, libengine.so   (found relative to the installed binary)
#   share/applications/vostel-mail.desktop, share/metainfo/example.vostel.Mail.metainfo.xml
#   share/icons/hicolor/{scalable,symbolic,16x16 … 512x512}/apps/vostel-mail*
# In the build tree the binary still finds data/app.so beside itself. (GNUInstallDirs is included
# at the top, so every folder sees the same install directories.)

set(VOSTEL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/vostel-mail")
file(RELATIVE_PATH _vostel_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${VOSTEL_PRIVATE_LIBDIR}")
target_compile_definitions(vostel_mail PRIVATE VOSTEL_INSTALLED_APP_LIBRARY="${_vostel_bin_to_lib}/app.so")

# After install no run path points into the build folder: only beside the binary's own libraries.
set_target_properties(vostel_mail PROPERTIES INSTALL_RPATH "$ORIGIN/${_vostel_bin_to_lib}")
set_target_properties(app engine PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS vostel_mail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS app engine LIBRARY DESTINATION ${VOSTEL_PRIVATE_LIBDIR} NAMELINK_SKIP)

install(FILES ${CMAKE_SOURCE_DIR}/host/linux/vostel-mail.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/host/linux/vostel-mail.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo RENAME example.vostel.Mail.metainfo.xml)

# Icons: the scalable mark, a symbolic one, and PNGs rendered from the mark at build time.
set(VOSTEL_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(_vostel_icon_dir ${CMAKE_BINARY_DIR}/icons/hicolor)
set(_vostel_icon_pngs)
foreach(size ${VOSTEL_ICON_SIZES})
  list(APPEND _vostel_icon_pngs ${_vostel_icon_dir}/${size}x${size}/apps/vostel-mail.png)
endforeach()
add_custom_command(OUTPUT ${_vostel_icon_pngs}
  COMMAND render_icon ${CMAKE_SOURCE_DIR}/assets/vostel-mark.svg ${_vostel_icon_dir} ${VOSTEL_ICON_SIZES}
  DEPENDS render_icon ${CMAKE_SOURCE_DIR}/assets/vostel-mark.svg
  COMMENT "Rendering the application icon")
add_custom_target(vostel_icons ALL DEPENDS ${_vostel_icon_pngs})
foreach(size ${VOSTEL_ICON_SIZES})
  install(FILES ${_vostel_icon_dir}/${size}x${size}/apps/vostel-mail.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/assets/vostel-mark.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME vostel-mail.svg)
install(FILES ${CMAKE_SOURCE_DIR}/assets/vostel-mail-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

# `cpack` in the build folder makes vostel-mail_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vostel-mail)
set(CPACK_PACKAGE_VENDOR Vostel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop mail client for Vostel mailboxes")
set(CPACK_PACKAGE_DESCRIPTION "Reads and sends mail from the hosted mailboxes of Vostel: up to ten accounts, conversations, search, drafts, attachments, mail links and new-mail notices.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vostel Mail developers <mail-dev@vostel.example>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The libraries' packages come from dpkg-shlibdeps; Wayland's platform plug-in is loaded at run
# time, so no library dependency names it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
