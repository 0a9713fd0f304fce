# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package. After a build, `cpack -G DEB` in the build folder writes
# keyfern_<version>-<release>_<arch>.deb from exactly what `cmake --install` puts into /usr:
# the programs, their manual pages, the desktop entry, the AppStream metadata, the icons and
# the command-line completions. Tests, benchmarks and keyfern-docshots have no install rules,
# so they never reach the package.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(KEYFERN_PACKAGE_MAINTAINER "Keyfern maintainers <maintainers@keyfern.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(KEYFERN_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package (the part after the version's '-')")

# Debian policy wants the copyright and the Debian changelog (compressed) in
# share/doc/<package>; a plain `cmake --install` puts them there too.
find_program(KEYFERN_GZIP gzip REQUIRED)
set(keyfern_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian)
add_custom_command(
  OUTPUT ${keyfern_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${keyfern_changelog}
  COMMAND ${KEYFERN_GZIP} -9nf ${keyfern_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(keyfern_package_changelog ALL DEPENDS ${keyfern_changelog}.gz)
install(FILES packaging/copyright ${keyfern_changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/keyfern)
# The one lintian report that does not apply, with the reason: packaging/lintian-overrides.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME keyfern)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keyfern)
set(CPACK_PACKAGE_VENDOR "The Keyfern maintainers")
set(CPACK_PACKAGE_CONTACT "${KEYFERN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "password manager with per-file post-quantum encryption")
set(CPACK_PACKAGE_DESCRIPTION
    "Keyfern is a desktop password manager whose vault is an ordinary folder:
every secret is one file, encrypted on its own to its own recipients. New
files use the age format with the hybrid post-quantum recipient type
ML-KEM-768 + X25519; legacy OpenPGP files are read with a GnuPG keyring pair
and upgraded to the new format.

Keyfern shares files with contacts and revokes a contact's access across the
vault, keeps earlier versions in the vault's trash, audits the vault,
generates passwords and clears the clipboard after a copy. The package also
holds keyfern-cli, which uses a vault from a terminal, and keyfern-age, an
age command-line tool for the same files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEYFERN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEYFERN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://keyfern.org/")
# The libraries the programs link, with their versions, come from dpkg-shlibdeps. Qt loads
# the display platform and the SVG renderer of the icon theme as plugins, and the buttons
# show the Breeze theme's icons; none of these is linked, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6, breeze-icon-theme")

include(CPack)
