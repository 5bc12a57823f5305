# Install rules and the Debian package (scripts/package.sh runs cpack on the
# optimised build). The package version is the project version, which is also
# what `quorvalis --version` prints.
include(GNUInstallDirs)

# `cpack` installs into a staging folder first; building only what is
# installed keeps it from building every test as well.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The manual page, with the version filled in and compressed as Debian
# expects (gzip -n: no name or time stamp, so the result is reproducible).
set(QV_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/quorvalis.1)
configure_file(docs/quorvalis.1 ${QV_MANPAGE} @ONLY)
add_custom_command(OUTPUT ${QV_MANPAGE}.gz
                   COMMAND gzip -9 -n -c ${QV_MANPAGE} > ${QV_MANPAGE}.gz
                   DEPENDS ${QV_MANPAGE} VERBATIM)
add_custom_target(manpage ALL DEPENDS ${QV_MANPAGE}.gz)

install(TARGETS quorvalis RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QV_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/quorvalis.service DESTINATION lib/systemd/user)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvalis)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share one folder over WebDAV with Digest authentication")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvalis shares one folder over WebDAV (HTTP/1.1 with the WebDAV methods),\n"
    "demands HTTP Digest credentials for one configured user on every request,\n"
    "optionally over TLS, and announces the share on the local network by\n"
    "DNS-SD so that file managers find it. A systemd user unit runs it for the\n"
    "logged-in user.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "Quorvalis developers <quorvalis@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the Debian packages of the shared libraries the binary
# links, as dpkg-shlibdeps finds them; DNS-SD needs the daemon at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS avahi-daemon)
set(CPACK_STRIP_FILES ON)
include(CPack)
