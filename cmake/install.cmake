# Install rules: the shared library with its SONAME links, the public header, the tool with its
# manual page and example systemd units, a pkg-config file and a CMake package. Every destination is relative to the
# prefix, so `cmake --install --prefix` and moving the installed tree both work.
include(CMakePackageConfigHelpers)

set(VELOMET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velomet)
set(VELOMET_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS velomet EXPORT velometTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET velomet_tool)
  # The tool finds the library next to it in the installed tree, wherever that tree is.
  file(RELATIVE_PATH velomet_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(velomet_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${velomet_bin_to_lib}")
  install(TARGETS velomet_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/velomet.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Examples, not enabled on install: systemd wants an absolute path to the installed tool.
  set(VELOMET_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/contrib/systemd/velomet-textfile.service.in
                 ${PROJECT_BINARY_DIR}/contrib/velomet-textfile.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/contrib/velomet-textfile.service
                ${PROJECT_SOURCE_DIR}/contrib/systemd/velomet-textfile.timer
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
endif()

# The library links libcurl and yyjson privately and is shared, so the exported interface
# names neither: the package config needs no find_dependency.
install(EXPORT velometTargets NAMESPACE velomet:: DESTINATION ${VELOMET_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velometConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/velometConfig.cmake
                              INSTALL_DESTINATION ${VELOMET_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velometConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velometConfig.cmake
              ${PROJECT_BINARY_DIR}/velometConfigVersion.cmake
        DESTINATION ${VELOMET_CMAKE_DIR})

# The .pc file finds the prefix from its own location.
file(RELATIVE_PATH VELOMET_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELOMET_PC_TO_PREFIX "${VELOMET_PC_TO_PREFIX}")
file(RELATIVE_PATH VELOMET_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH VELOMET_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/velomet.pc.in ${PROJECT_BINARY_DIR}/velomet.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velomet.pc DESTINATION ${VELOMET_PC_DIR})

# The Python package, where VELOMET_PYTHON finds it, with the path from it to the library it
# came with (relative, so a moved tree still pairs them).
if(VELOMET_INSTALL_PYTHON AND VELOMET_PYTHON_DIR)
  file(RELATIVE_PATH velomet_py_to_lib /p/${VELOMET_PYTHON_DIR}/velomet /p/${CMAKE_INSTALL_LIBDIR})
  file(WRITE ${PROJECT_BINARY_DIR}/python/_install.py
       "# Written by cmake --install: the library directory, relative to this package.\n"
       "LIBDIR_FROM_PACKAGE = \"${velomet_py_to_lib}\"\n")
  file(GLOB velomet_py_files ${PROJECT_SOURCE_DIR}/python/velomet/*.py)
  install(FILES ${velomet_py_files} ${PROJECT_SOURCE_DIR}/python/velomet/py.typed
                ${PROJECT_BINARY_DIR}/python/_install.py
          DESTINATION ${VELOMET_PYTHON_DIR}/velomet)
elseif(VELOMET_INSTALL_PYTHON)
  message(STATUS "velomet: no python3 found, the Python package is not installed")
endif()
