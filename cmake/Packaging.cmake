# What `cmake --install` puts beside the program for its users (the manual
# page, the README, the copyright notice), and the Debian package that CPack
# makes of it all: `bash scripts/package.sh`.

# The manual page and the package's changelog, compressed as Debian's policy
# asks (gzip -9n: no name, no time stamp, so that the bytes depend on the
# text alone).
find_program(GZIP_PROGRAM gzip REQUIRED)
function(twinsweep_gzip source name)
  set(copy "${PROJECT_BINARY_DIR}/${name}")
  add_custom_command(OUTPUT "${copy}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/${source}" "${copy}"
    COMMAND "${GZIP_PROGRAM}" -9nf "${copy}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${source}"
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
twinsweep_gzip(docs/twinsweep.1 twinsweep.1)
twinsweep_gzip(packaging/changelog changelog)
add_custom_target(twinsweep_compressed_docs ALL
  DEPENDS "${PROJECT_BINARY_DIR}/twinsweep.1.gz" "${PROJECT_BINARY_DIR}/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/twinsweep.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The copyright notice in Debian's machine-readable format, made from LICENSE
# so that the two cannot differ: its holder and its text, each line indented
# by one space and each empty line written as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE does not start with \"MIT License\" and a line \"Copyright (c) ...\"")
endif()
set(licence_holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" licence_text)
# The vendor is the holder without the year of the notice.
string(REGEX REPLACE "^[0-9]+(-[0-9]+)? " "" licence_vendor "${licence_holder}")
string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
file(WRITE "${PROJECT_BINARY_DIR}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Twinsweep\n"
  "\n"
  "Files: *\n"
  "Copyright: ${licence_holder}\n"
  "License: Expat\n"
  "${licence_text}\n")

set(doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/twinsweep")
# A package whose version has no Debian revision (0.1.0, not 0.1.0-1) is a
# native one, whose changelog is changelog.gz.
install(FILES README.md "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION "${doc_dir}")
# What the README links to, in the same places beside it, so that its links
# work in the installed copy too.
install(FILES docs/architecture.md docs/concurrency.md docs/server.md docs/dialog.png docs/progress.png
        DESTINATION "${doc_dir}/docs")
install(FILES bench/README.md DESTINATION "${doc_dir}/bench")

# The Debian package: twinsweep_<version>_<arch>.deb, with the program in
# /usr/bin and its Depends computed by dpkg-shlibdeps from the libraries the
# program links.
set(TWINSWEEP_MAINTAINER "The Twinsweep authors <twinsweep@example.org>" CACHE STRING
    "The Maintainer field of the Debian package: a name and an e-mail address")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME twinsweep)
set(CPACK_PACKAGE_VENDOR "${licence_vendor}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TWINSWEEP_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The description: its first line, then one more.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "remove repeated rows from the Corvane suite's shared database")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Deletes repeated press-paper pairings from rPaper2Press, safely in shared use.")
include(CPack)
