# The Python package (python/velomet): the interpreter it is installed for and tested with.
# Debian's own python3 comes first: python3-pytest and the system's site directories are its.
find_program(VELOMET_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VELOMET_PYTHON NAMES python3)
option(VELOMET_INSTALL_PYTHON "Install the Python package with the library" ON)
set(VELOMET_INSTALL_PYTHONDIR "" CACHE STRING
    "Directory of the Python package, relative to the prefix (empty: where VELOMET_PYTHON looks)")

set(VELOMET_PYTHON_HAS_PYTEST FALSE)
if(VELOMET_PYTHON)
  execute_process(COMMAND ${VELOMET_PYTHON} -c "import pytest, mypy"
                  RESULT_VARIABLE velomet_py_rc OUTPUT_QUIET ERROR_QUIET)
  if(velomet_py_rc EQUAL 0)
    set(VELOMET_PYTHON_HAS_PYTEST TRUE)
  endif()
  set(VELOMET_PYTHON_DIR ${VELOMET_INSTALL_PYTHONDIR})
  if(NOT VELOMET_PYTHON_DIR)
    # Debian's python3 reads /usr/lib/python3/dist-packages and, for other prefixes such as
    # /usr/local, PREFIX/lib/python3.X/dist-packages; other builds their posix_prefix scheme.
    execute_process(
      COMMAND ${VELOMET_PYTHON} -c [[
import os, sys, sysconfig
prefix = os.path.normpath(sys.argv[1])
if "deb_system" in sysconfig.get_scheme_names():
    v = "%d.%d" % sys.version_info[:2]
    print("lib/python3/dist-packages" if prefix == "/usr" else "lib/python%s/dist-packages" % v)
else:
    p = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(p, prefix))
]] ${CMAKE_INSTALL_PREFIX}
      OUTPUT_VARIABLE VELOMET_PYTHON_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
