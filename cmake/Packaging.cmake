# The Debian package of the middleware (cpack -G DEB in the build tree): the
# files of "cmake --install" under the prefix /, so the deliverables land in
# /opt/apps/com.vyr.mphvx/files/bin/ and the p11-kit module file in
# /usr/share/p11-kit/modules/.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "mphvx")
set(CPACK_PACKAGE_VENDOR "VYR")
set(CPACK_PACKAGE_VERSION "9.0.5")
set(CPACK_DEBIAN_PACKAGE_RELEASE "8")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Middleware of the bank's USB security token (PKCS#11, PIN pad, bank adapter)")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "MPHVX maintainers <maintainers@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "amd64")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libstdc++6, libssl3, libqt5core5a, libqt5gui5, libqt5widgets5, libx11-6")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_SET_DESTDIR OFF)
include(CPack)
