# The Python package (python/velomet): the interpreter it is installed for and tested with.
# Debian's own python3 comes first: python3-pytest and the system's site directories are its.
find_program(VELOMET_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VELOMET_PYTHON NAMES python3)
option(VELOMET_INSTALL_PYTHON "Install the Python package with the library" ON)
# Empty: `cmake --install` asks VELOMET_PYTHON where it looks under the prefix it installs to.
set(VELOMET_INSTALL_PYTHONDIR "" CACHE STRING
    "Directory of the Python package, relative to the prefix (empty: where VELOMET_PYTHON looks)")

set(VELOMET_PYTHON_HAS_PYTEST FALSE)
if(VELOMET_PYTHON)
  execute_process(COMMAND ${VELOMET_PYTHON} -c "import pytest, mypy"
                  RESULT_VARIABLE velomet_py_rc OUTPUT_QUIET ERROR_QUIET)
  if(velomet_py_rc EQUAL 0)
    set(VELOMET_PYTHON_HAS_PYTEST TRUE)
  endif()
endif()
