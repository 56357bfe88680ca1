# Installs the build into a fresh prefix and checks that the program and its
# desktop entry land where a desktop looks for them.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with ${status}")
endif()
include(GNUInstallDirs)
foreach(installed "${CMAKE_INSTALL_BINDIR}/twinsweep" "${CMAKE_INSTALL_DATADIR}/applications/twinsweep.desktop")
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "cmake --install did not put ${installed} under ${PREFIX}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
