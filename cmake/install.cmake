# Install rules: the shared library with its SONAME links, the public header, the tool with its
# manual page, the systemd units and the Prometheus examples, a pkg-config file, a CMake package
# and the Python package.
# Destinations are relative to the prefix, and the few paths that must be absolute (the unit's
# ExecStart, the Python directory) are computed by `cmake --install` from the prefix it is given,
# not when the build was configured.
include(CMakePackageConfigHelpers)

set(VELOMET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/velomet)
set(VELOMET_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VELOMET_SYSTEMD_UNITDIR "" CACHE STRING
    "Directory of the systemd units (empty: DOCDIR/examples/systemd, as examples)")

# Files written at install time are staged per destination, so that installs to different
# places from one build can run at once.
install(CODE "
  string(MD5 velomet_key \"\$ENV{DESTDIR}|\${CMAKE_INSTALL_PREFIX}\")
  set(velomet_stage \"${PROJECT_BINARY_DIR}/install-time/\${velomet_key}\")
")

install(TARGETS velomet EXPORT velometTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The manual page carries the project's version, and the limits and defaults as the public
# header defines them (written there once).
file(STRINGS ${PROJECT_SOURCE_DIR}/include/velomet.h velomet_limit_lines
     REGEX "^#define VELOMET_[A-Z_]+ [0-9]+")
foreach(line IN LISTS velomet_limit_lines)
  string(REGEX REPLACE "^#define (VELOMET_[A-Z_]+) ([0-9]+).*" "\\1" velomet_macro "${line}")
  string(REGEX REPLACE "^#define (VELOMET_[A-Z_]+) ([0-9]+).*" "\\2" ${velomet_macro} "${line}")
endforeach()
set(VELOMET_MAN_PAGE ${PROJECT_BINARY_DIR}/tools/velomet.1)
configure_file(${PROJECT_SOURCE_DIR}/tools/velomet.1.in ${PROJECT_BINARY_DIR}/tools/velomet.1.filled
               @ONLY)
# The OPTIONS entries come from the tool's flag table, at build time.
if(TARGET velomet_man_options)
  add_custom_command(
    OUTPUT ${VELOMET_MAN_PAGE}
    COMMAND velomet_man_options ${PROJECT_BINARY_DIR}/tools/velomet.1.filled ${VELOMET_MAN_PAGE}
    DEPENDS velomet_man_options ${PROJECT_BINARY_DIR}/tools/velomet.1.filled
    COMMENT "Writing the man page")
  add_custom_target(velomet_man_page ALL DEPENDS ${VELOMET_MAN_PAGE})
endif()

if(TARGET velomet_tool)
  # The tool finds the library next to it in the installed tree, wherever that tree is.
  file(RELATIVE_PATH velomet_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(velomet_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${velomet_bin_to_lib}")
  install(TARGETS velomet_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${VELOMET_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # systemd wants the tool's absolute path, so the unit is written at install time. Not enabled.
  set(velomet_unitdir ${VELOMET_SYSTEMD_UNITDIR})
  if(NOT velomet_unitdir)
    set(velomet_unitdir ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
  endif()
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(VELOMET_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${VELOMET_BINDIR}\")
      set(VELOMET_BINDIR \"\${prefix}/\${VELOMET_BINDIR}\")
    endif()
    set(unitdir \"${velomet_unitdir}\")
    if(NOT IS_ABSOLUTE \"\${unitdir}\")
      set(unitdir \"\${prefix}/\${unitdir}\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/contrib/systemd/velomet-textfile.service.in\"
                   \"\${velomet_stage}/velomet-textfile.service\" @ONLY)
    file(INSTALL DESTINATION \"\${unitdir}\" TYPE FILE FILES
         \"\${velomet_stage}/velomet-textfile.service\"
         \"${PROJECT_SOURCE_DIR}/contrib/systemd/velomet-textfile.timer\")
  ")
  # For a Prometheus server that reads the timer's metrics: alert rules with their promtool
  # tests, a console page and a Grafana dashboard.
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/prometheus/velomet.rules.yml
                ${PROJECT_SOURCE_DIR}/contrib/prometheus/velomet.rules.test.yml
                ${PROJECT_SOURCE_DIR}/contrib/prometheus/velomet.html
                ${PROJECT_SOURCE_DIR}/contrib/prometheus/velomet-dashboard.json
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/prometheus)
  # What /etc/default/velomet (the service's EnvironmentFile) may hold: an example beside the
  # units. Debian's package installs it as that conffile (debian/rules).
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/velomet.default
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

# The .pc file finds the prefix from its own location, so it points into whatever prefix the
# tree was installed to (and stays right when the tree is moved). Under /usr, which is never
# moved, it names /usr itself, so that pkg-config leaves out the system's own -I and -L.
file(RELATIVE_PATH velomet_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" velomet_pc_to_prefix "${velomet_pc_to_prefix}")
file(RELATIVE_PATH VELOMET_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH VELOMET_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
install(CODE "
  set(VELOMET_PC_PREFIX \"\\\${pcfiledir}/${velomet_pc_to_prefix}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(VELOMET_PC_PREFIX /usr)
  endif()
  set(VELOMET_PC_LIBDIR \"${VELOMET_PC_LIBDIR}\")
  set(VELOMET_PC_INCLUDEDIR \"${VELOMET_PC_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velomet.pc.in\"
                 \"\${velomet_stage}/velomet.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VELOMET_PC_DIR}\" TYPE FILE FILES
       \"\${velomet_stage}/velomet.pc\")
")

# The Python package, where VELOMET_PYTHON looks for the install prefix, with its .dist-info
# and the paths from it to the library and the tool it came with (relative, so a moved tree
# still pairs them).
if(VELOMET_INSTALL_PYTHON AND VELOMET_PYTHON)
  file(GLOB velomet_py_files ${PROJECT_SOURCE_DIR}/python/velomet/*.py)
  list(APPEND velomet_py_files ${PROJECT_SOURCE_DIR}/python/velomet/py.typed)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(stage \"\${velomet_stage}/python\")
    file(REMOVE_RECURSE \"\${stage}\")
    execute_process(
      COMMAND \"${VELOMET_PYTHON}\" \"${CMAKE_CURRENT_LIST_DIR}/python_install.py\"
              --prefix \"\${prefix}\" --pythondir \"${VELOMET_INSTALL_PYTHONDIR}\"
              --libdir \"${CMAKE_INSTALL_LIBDIR}\" --bindir \"${CMAKE_INSTALL_BINDIR}\"
              --version \"${PROJECT_VERSION}\"
              --metadata \"${PROJECT_SOURCE_DIR}/python/pyproject.toml\"
              --readme \"${PROJECT_SOURCE_DIR}/README.md\"
              --stage \"\${stage}\" \"${velomet_py_files}\"
      OUTPUT_VARIABLE pydir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"velomet: cannot lay out the Python package\")
    endif()
    file(INSTALL DESTINATION \"\${pydir}\" TYPE DIRECTORY FILES \"\${stage}/\")
  ")
elseif(VELOMET_INSTALL_PYTHON)
  message(STATUS "velomet: no python3 found, the Python package is not installed")
endif()

install(CODE "file(REMOVE_RECURSE \"\${velomet_stage}\")")
