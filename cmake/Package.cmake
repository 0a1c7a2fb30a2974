# The Debian package (scripts/package): the installed programs and desktop files under /usr,
# with the shared libraries they link found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumetra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Lumetra developers")
set(CPACK_PACKAGE_CONTACT "The Lumetra developers <lumetra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "prepares DJ music files for an even loudness under a true-peak ceiling")
# One string: separate arguments would be joined into a list with ";" between them.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Lumetra measures every track (BS.1770-4 integrated loudness, a DJ representative\n"
    "loudness, sample peak and 4x true peak), plans the gain for a target LUFS and a dBTP\n"
    "ceiling, writes a processed copy of every checked track into a separate folder, measures\n"
    "each output again and reports every check. Source files are only ever read.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# FLAC, AIFF, M4A/AAC and re-encoded MP3 outputs are written by the ffmpeg program.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg")
set(CPACK_STRIP_FILES ON)
include(CPack)
