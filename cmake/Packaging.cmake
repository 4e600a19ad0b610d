# The Debian package of the middleware (cpack -G DEB in the build tree): the
# files of "cmake --install" under the prefix /, so the deliverables land in
# the fixed application directory /opt/apps/com.vyr.mphvx/files/bin/ and the
# rest below /usr (with another prefix, below that prefix), except the XDG
# autostart entry, which only /etc/xdg/autostart is read for.
# Binaries are stripped; their debug symbols go into mphvx-dbgsym.
set(MPHVX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The files that name the application directory are made from templates.
set(MPHVX_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
foreach(template mphvx-device-service.service mphvx-session.desktop debian/postinst debian/prerm)
  configure_file(${MPHVX_PACKAGING_DIR}/${template}.in ${MPHVX_PACKAGING_OUT}/${template} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# The session's programs, beside the deliverables.
install(PROGRAMS ${MPHVX_PACKAGING_DIR}/mphvx-session ${MPHVX_PACKAGING_DIR}/firefox-policy
        DESTINATION ${MPHVX_APP_BIN})
install(FILES ${MPHVX_PACKAGING_OUT}/mphvx-session.desktop DESTINATION /etc/xdg/autostart)

# The changelog compressed as Debian wants it (no name, no time stamp).
set(MPHVX_CHANGELOG_GZ ${MPHVX_PACKAGING_OUT}/changelog.Debian.gz)
execute_process(COMMAND gzip -9nc ${MPHVX_PACKAGING_DIR}/changelog.Debian
                OUTPUT_FILE ${MPHVX_CHANGELOG_GZ} COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MPHVX_PACKAGING_DIR}/changelog.Debian)

# Below /usr with the prefix / (the package), else below the prefix: the
# systemd user unit, enabled for every user by the link in
# default.target.wants, the copyright, the changelog and lintian's overrides.
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/\" OR \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"\")
    set(usr \"/usr\")
  else()
    set(usr \"\${CMAKE_INSTALL_PREFIX}\")
  endif()
  file(INSTALL \"${MPHVX_PACKAGING_OUT}/mphvx-device-service.service\"
       DESTINATION \"\${usr}/lib/systemd/user\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${usr}/lib/systemd/user/default.target.wants\")
  file(CREATE_LINK ../mphvx-device-service.service
       \"\$ENV{DESTDIR}\${usr}/lib/systemd/user/default.target.wants/mphvx-device-service.service\" SYMBOLIC)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${usr}/lib/systemd/user/default.target.wants/mphvx-device-service.service\")
  file(INSTALL \"${MPHVX_PACKAGING_DIR}/copyright\" \"${MPHVX_CHANGELOG_GZ}\"
       DESTINATION \"\${usr}/share/doc/mphvx\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(INSTALL \"${MPHVX_PACKAGING_DIR}/lintian-overrides\" DESTINATION \"\${usr}/share/lintian/overrides\"
       RENAME mphvx FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "mphvx")
set(CPACK_PACKAGE_VENDOR "VYR")
set(CPACK_PACKAGE_VERSION "9.0.5")
set(CPACK_DEBIAN_PACKAGE_RELEASE "8")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "middleware of the bank's USB security token")
file(READ ${MPHVX_PACKAGING_DIR}/description.txt CPACK_DEBIAN_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "MPHVX maintainers <mphvx-maintainers@vyr.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
# The libraries' dependencies come from the binaries (dpkg-shlibdeps, our own
# libraries found beside them); the scripts' by hand: the Firefox policy tool
# is Python, the NSS registration uses modutil and certutil.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${MPHVX_APP_BIN})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, libnss3-tools")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/RepackDebugSymbols.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${MPHVX_PACKAGING_OUT}/debian/postinst ${MPHVX_PACKAGING_OUT}/debian/prerm
    ${MPHVX_PACKAGING_DIR}/debian/postrm ${MPHVX_PACKAGING_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_SET_DESTDIR OFF)
include(CPack)
