# Installs the build into a fresh prefix and checks that the program and its
# desktop entry land where a desktop looks for them, its manual page where man
# looks, and the README and copyright notice with the other packages' ones.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with ${status}")
endif()
include(GNUInstallDirs)
foreach(installed "${CMAKE_INSTALL_BINDIR}/twinsweep" "${CMAKE_INSTALL_DATADIR}/applications/twinsweep.desktop"
                  "${CMAKE_INSTALL_MANDIR}/man1/twinsweep.1.gz" "${CMAKE_INSTALL_DATAROOTDIR}/doc/twinsweep/README.md"
                  "${CMAKE_INSTALL_DATAROOTDIR}/doc/twinsweep/copyright")
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "cmake --install did not put ${installed} under ${PREFIX}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
