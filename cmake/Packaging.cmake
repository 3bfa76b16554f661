# A Debian package of the installed tree: `cpack -G DEB` in the build directory, or the
# `package` target.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tuskel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A library preloaded ahead of the accelerator's device runtime that instruments the "
    "registered device binaries, gives every kernel launch a counter buffer and writes the "
    "buffers to files; the tuskel command records programs with it and reports the files. "
    "A simulated device runtime, a demo application and stand-in tools come with it.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tuskel developers <devel@tuskel.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Dependencies come from the binaries themselves where dpkg-shlibdeps is at hand.
find_program(TUSKEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TUSKEL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
# The package holds what `cmake --install` puts down, and nothing of the tests.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
