# A Debian package of the installed tree: `cpack -G DEB` in the build directory, or the
# `package` target.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tuskel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Debian wraps the long description at 80 columns: one line each.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A library preloaded ahead of the accelerator's device runtime that instruments\n"
    "the registered device binaries, gives every kernel launch a counter buffer and\n"
    "writes the buffers to files; the tuskel command records programs with it and\n"
    "reports the files. A simulated device runtime, a demo application and stand-in\n"
    "tools come with it.")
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
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libsqlite3-0")
endif()
# Installed binaries lose their symbols and debug information, as a package's should.
set(CPACK_STRIP_FILES ON)
# The libraries lie in the loader's own directory: the package tells ldconfig so.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package holds what `cmake --install` puts down, and nothing of the tests.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)
