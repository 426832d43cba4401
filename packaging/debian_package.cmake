# The Debian package: both programs, the shipped settings and resources, the menu entry, icons,
# file type, AppStream data, manual pages, completion, copyright and changelog, all under /usr.
# Its dependencies come from the libraries the programs link (dpkg-shlibdeps), plus Qt's platform
# plugins, which the window loads at run time and so no library names.
#   cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/deb
#   cd build/deb && cpack -G DEB
set(CORVANE_MAINTAINER "Corvane <contact@corvane.example.org>" CACHE STRING
    "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-patcher)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "French-language patcher for translation patches (3DS and Steam)")
set(CPACK_PACKAGE_DESCRIPTION
"Corvane Patcher applies a translation patch (.qzpatch) to a copy of a game.
Its window is in French: pick the patch, check your copy of the game, and get
a patched copy. For a 3DS game it checks the RomFS of the CIA files (base game
and DLC) and writes translated CIA files; for a Steam game it patches a copy
of the installation beside it.
.
The command-line companion corvane-patch applies the same patches with the
same checks, shows what a patch holds, and makes 3DS and Steam patches.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS qt6-qpa-plugins)
# The window loads the toolkit's French translation when it is there; English dialogs otherwise.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
