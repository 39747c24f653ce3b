# cpack -G DEB (make package): one Debian package with both programs and the library.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessel)
set(CPACK_PACKAGE_VENDOR "The tessel developers")
set(CPACK_PACKAGE_CONTACT "The tessel developers <tessel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "segmented HTTP downloader: window, command line and library")
set(CPACK_PACKAGE_DESCRIPTION
    "tessel fetches a file over several HTTP connections at once, each asking for its own byte "
    "range, and joins the parts into the file. The package holds the window (tessel), the "
    "command line (tessel-get) and the library both stand on (libqnlibcurl), with its header, "
    "pkg-config file and CMake package.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR, so that what is written at install time (the pkg-config file) names
# the package's prefix rather than cpack's staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are read from the binaries (dpkg-shlibdeps); the library gets a shlibs entry
# and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libxml2 is opened at run time (to read Metalinks), so no binary names it for dpkg-shlibdeps:
# it is added here, at the version the build requires.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libxml2 (>= 2.9)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
include(CPack)
