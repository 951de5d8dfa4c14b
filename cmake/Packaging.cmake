# Debian packages (cmake --build build --target package):
#   qlnb      the clinic program, the template editor, the print templates
#             and their desktop entries;
#   vvserver  the server, vvadmin, the systemd units, an example
#             /etc/vvserver/vvserver.ini with the clinic program's statement
#             list, and the scripts that make the server's user.
# Dependencies are read off the binaries by dpkg-shlibdeps.

include(GNUInstallDirs)
set(PKG ${PROJECT_SOURCE_DIR}/packaging)
set(PKG_OUT ${PROJECT_BINARY_DIR}/packaging)

# Debian's changelog for each package, compressed the reproducible way.
foreach(package qlnb vvserver)
  file(WRITE ${PKG_OUT}/${package}/changelog
       "${package} (${PROJECT_VERSION}) stable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION} of the outpatient settlement system.\n\n"
       " -- County IT <it@county.example>  Sun, 13 Dec 2026 00:00:00 +0800\n")
  execute_process(COMMAND gzip -9nf ${PKG_OUT}/${package}/changelog)
endforeach()

# Manual pages, compressed the same way.
foreach(page vvserver.8 vvadmin.8 qlnb.1 tplpos.1)
  configure_file(${PKG}/man/${page} ${PKG_OUT}/man/${page} COPYONLY)
  execute_process(COMMAND gzip -9nf ${PKG_OUT}/man/${page})
endforeach()

# vvserver
install(FILES ${PKG_OUT}/man/vvserver.8.gz ${PKG_OUT}/man/vvadmin.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT server)
install(TARGETS vvserver vvadmin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(FILES ${PKG}/vvserver.ini DESTINATION /etc/vvserver COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/server/qlnb-statements.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/vvserver
        COMPONENT server)
install(FILES ${PKG}/vvserver.service ${PKG}/vvserver-backup.service ${PKG}/vvserver-backup.timer
        DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PKG}/copyright ${PKG_OUT}/vvserver/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vvserver COMPONENT server)
foreach(script postinst prerm postrm)
  configure_file(${PKG}/vvserver.${script} ${PKG_OUT}/vvserver-control/${script} COPYONLY)
endforeach()
configure_file(${PKG}/vvserver.conffiles ${PKG_OUT}/vvserver-control/conffiles COPYONLY)

# qlnb
if(QLNB_BUILD_GUI)
  install(TARGETS qlnb tplpos RUNTIME DESTINATION lib/qlnb COMPONENT client)
  install(PROGRAMS ${PKG}/qlnb-launcher.sh DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME qlnb COMPONENT client)
  install(PROGRAMS ${PKG}/qlnb-launcher.sh DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tplpos COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/templates/mzjsd.fr3 ${PROJECT_SOURCE_DIR}/templates/mzfp.fr3
                ${PROJECT_SOURCE_DIR}/templates/mztjd.fr3
          DESTINATION ${CMAKE_INSTALL_DATADIR}/qlnb/templates COMPONENT client)
  install(FILES ${PKG_OUT}/man/qlnb.1.gz ${PKG_OUT}/man/tplpos.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT client)
  install(FILES ${PKG}/qlnb.desktop ${PKG}/tplpos.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT client)
  install(FILES ${PKG}/QVCONFIG.ini DESTINATION /etc/qlnb COMPONENT client)
  # The program reads its settings beside its executable.
  install(CODE "file(CREATE_LINK /etc/qlnb/QVCONFIG.ini \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/qlnb/QVCONFIG.ini SYMBOLIC)"
          COMPONENT client)
  install(FILES ${PKG}/copyright ${PKG_OUT}/qlnb/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qlnb
          COMPONENT client)
  configure_file(${PKG}/qlnb.conffiles ${PKG_OUT}/qlnb-control/conffiles COPYONLY)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "County IT <it@county.example>")
set(CPACK_PACKAGE_VENDOR "County rural cooperative medical scheme")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vvserver)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "outpatient settlement middleware server
vvserver serves the clinic program's statements over TCP from a SQLite
or PostgreSQL scheme database; vvadmin creates, fills, checks and backs
up that database. Runs as a systemd service under its own user.")
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${PKG_OUT}/vvserver-control/postinst;${PKG_OUT}/vvserver-control/prerm;${PKG_OUT}/vvserver-control/postrm;${PKG_OUT}/vvserver-control/conffiles")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME qlnb)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "outpatient settlement client
The clinic program: finds a participant by card, enters the drugs,
posts and prints the slip, refunds, queries and exports; and the
invoice template editor tplpos.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-wqy-zenhei | fonts-noto-cjk")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${PKG_OUT}/qlnb-control/conffiles")

if(QLNB_BUILD_GUI)
  set(CPACK_COMPONENTS_ALL server client)
else()
  set(CPACK_COMPONENTS_ALL server)
endif()
include(CPack)
