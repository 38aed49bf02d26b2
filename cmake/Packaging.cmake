# `cpack` in the build tree makes orvanta-backup_<version>_<arch>.deb from the install rules
# (scripts/package.sh does it in one command). Its Depends come from the shared libraries the
# programs link (dpkg-shlibdeps, from dpkg-dev), so apt-get pulls in the Qt runtime.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta-backup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvanta")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Back up and restore the SPI flash of ESP32-based devices")
set(CPACK_PACKAGE_DESCRIPTION
    "The Orvanta Firmware Backup Tool makes a complete image of an ESP32 device's SPI flash over \
its USB serial port, checks it against the chip's own digest and binds it to the device's MAC \
address; a restore writes it back to that device only. Includes the window (orvanta-backup) and \
the command-line tool (orvanta-backup-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvanta firmware tools <tools@orvanta.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

include(CPack)
