# CPack: `cpack` in a Release build tree configured with CMAKE_INSTALL_PREFIX=/usr gives the two
# Debian packages; in the mingw-w64 build tree it gives the Windows zip (scripts/package does both).
set(CPACK_PACKAGE_NAME kvat)
set(CPACK_PACKAGE_VENDOR "the kvat authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each Debian package's description starts with its own synopsis; CPackDeb puts the shared
# summary in front of both unless the summary is CPack's default one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# Directories made by the install are 0755 whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME kvat-${PROJECT_VERSION}-win64)
    # Only the programs and their documents; the engine's development files are for Debian.
    set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tools;/")
    include(CPack)
    return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools engine)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KVAT_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kvat)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tools for the Kelvrano writer's AT interface
kvat drives a Kelvrano writer, a stand-alone microcontroller programmer, over
a serial link: it reads and changes the writer's configuration, reads, writes,
erases and verifies target memory from raw binary or Intel HEX files, loads
projects and runs offline programming.
.
The package also holds kvat-demo, a fixed demonstration and self-test sequence
run against every serial port, and kvat-sim, a simulated writer on a
pseudo-terminal for trying clients without hardware.")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME libkvat-dev)
set(CPACK_DEBIAN_ENGINE_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_ENGINE_DESCRIPTION
    "Kelvrano writer AT protocol engine (static library and headers)
The engine behind kvat: frames with CRC-32, the receive parser, transactions
with time-outs and one operation per writer command, as plain C structures and
functions that allocate nothing and take no lock. It also holds AES-128 (ECB,
CBC and CTR) without key- or data-dependent table look-ups or branches.
.
This package holds the static library, its headers, a CMake package, so
that find_package(kvat) gives the target kvat::at, and a pkg-config file for
pkg-config kvat.")

include(CPack)
