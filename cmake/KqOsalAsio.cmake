# SPDX-License-Identifier: MIT
# Standalone Asio: header-only, with neither a CMake package nor a
# pkg-config file. This module finds one copy, says which one, refuses a copy
# the library cannot use, and defines
#   kq_osal_asio                     interface target (include folder, ASIO_STANDALONE)
#   KQ_OSAL_ASIO_VERSION             ASIO_VERSION of that copy, e.g. 103002
#   KQ_OSAL_ASIO_VERSION_STRING      the same as "1.30.2"
#   KQ_OSAL_ASIO_VERSION_NAMESPACE   Asio's inline version namespace in this
#                                    build (ASIO_VERSION_NAMESPACE or
#                                    ASIO_ENABLE_VERSION_NAMESPACE), or empty
#
# Supported releases: 1.22.1 to 1.38.2 (README.md, "Asio"). A release below
# that range stops the configure; a newer one is used with a warning.
#
# One copy only: the compiler searches ASIO_INCLUDE_DIR before its own
# folders, so a copy there that lacks a header the project includes would
# have that header taken silently from another copy (typically the host's
# /usr/include). The configure refuses such a copy instead.
set(KQ_OSAL_ASIO_MINIMUM 102201)
set(KQ_OSAL_ASIO_MINIMUM_STRING 1.22.1)
set(KQ_OSAL_ASIO_NEWEST_TESTED 103802)

find_path(ASIO_INCLUDE_DIR NAMES asio/version.hpp
  DOC "Folder that contains asio.hpp and asio/ (standalone Asio)")
if(NOT ASIO_INCLUDE_DIR)
  message(FATAL_ERROR
    "Standalone Asio not found: install Debian's libasio-dev or set "
    "ASIO_INCLUDE_DIR to the folder that holds asio.hpp and asio/")
endif()
get_filename_component(_kq_asio_dir "${ASIO_INCLUDE_DIR}" ABSOLUTE)
if(NOT EXISTS "${_kq_asio_dir}/asio/version.hpp" OR NOT EXISTS "${_kq_asio_dir}/asio.hpp")
  message(FATAL_ERROR
    "ASIO_INCLUDE_DIR=${ASIO_INCLUDE_DIR} holds no asio/version.hpp and asio.hpp: "
    "point it at the folder that contains asio.hpp and asio/ "
    "(for a release archive, <archive>/include)")
endif()

file(STRINGS "${_kq_asio_dir}/asio/version.hpp" _kq_asio_version_line
  REGEX "^#define ASIO_VERSION [0-9]+")
string(REGEX REPLACE "^#define ASIO_VERSION ([0-9]+).*" "\\1"
  KQ_OSAL_ASIO_VERSION "${_kq_asio_version_line}")
if(NOT KQ_OSAL_ASIO_VERSION MATCHES "^[0-9]+$")
  message(FATAL_ERROR
    "${_kq_asio_dir}/asio/version.hpp defines no ASIO_VERSION: not a standalone Asio")
endif()
math(EXPR _kq_asio_major "${KQ_OSAL_ASIO_VERSION} / 100000")
math(EXPR _kq_asio_minor "${KQ_OSAL_ASIO_VERSION} / 100 % 1000")
math(EXPR _kq_asio_patch "${KQ_OSAL_ASIO_VERSION} % 100")
set(KQ_OSAL_ASIO_VERSION_STRING "${_kq_asio_major}.${_kq_asio_minor}.${_kq_asio_patch}")

if(KQ_OSAL_ASIO_VERSION LESS KQ_OSAL_ASIO_MINIMUM)
  message(FATAL_ERROR
    "Asio ${KQ_OSAL_ASIO_VERSION_STRING} in ${_kq_asio_dir} is older than "
    "${KQ_OSAL_ASIO_MINIMUM_STRING}, the oldest release this library supports: "
    "set ASIO_INCLUDE_DIR to a newer one")
endif()
if(KQ_OSAL_ASIO_VERSION GREATER KQ_OSAL_ASIO_NEWEST_TESTED)
  message(WARNING
    "Asio ${KQ_OSAL_ASIO_VERSION_STRING} is newer than 1.38.2, the newest "
    "release this library was checked with")
endif()

# Every Asio header that the project's sources include must come from this
# copy.
file(GLOB_RECURSE _kq_asio_users
  "${PROJECT_SOURCE_DIR}/include/*.h"
  "${PROJECT_SOURCE_DIR}/src/*.h" "${PROJECT_SOURCE_DIR}/src/*.cpp"
  "${PROJECT_SOURCE_DIR}/tests/*.h" "${PROJECT_SOURCE_DIR}/tests/*.cpp"
  "${PROJECT_SOURCE_DIR}/examples/*.cpp" "${PROJECT_SOURCE_DIR}/bench/*.cpp")
set(_kq_asio_missing "")
foreach(_kq_file IN LISTS _kq_asio_users)
  file(STRINGS "${_kq_file}" _kq_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<asio[/.]")
  foreach(_kq_include IN LISTS _kq_includes)
    string(REGEX REPLACE ".*<([^>]+)>.*" "\\1" _kq_header "${_kq_include}")
    if(NOT EXISTS "${_kq_asio_dir}/${_kq_header}")
      list(APPEND _kq_asio_missing "${_kq_header}")
    endif()
  endforeach()
endforeach()
if(_kq_asio_missing)
  list(REMOVE_DUPLICATES _kq_asio_missing)
  list(JOIN _kq_asio_missing ", " _kq_asio_missing)
  message(FATAL_ERROR
    "Asio ${KQ_OSAL_ASIO_VERSION_STRING} in ${_kq_asio_dir} lacks ${_kq_asio_missing}: "
    "the compiler would take them from another copy of Asio")
endif()

add_library(kq_osal_asio INTERFACE)
target_compile_definitions(kq_osal_asio INTERFACE ASIO_STANDALONE)
if(NOT _kq_asio_dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  target_include_directories(kq_osal_asio SYSTEM INTERFACE "${_kq_asio_dir}")
endif()

# Asio's inline version namespace (1.38 and later) is part of the name of
# asio::io_context, which the public headers declare. It follows from the
# compile flags, so a probe compiled with them reads it back out of its
# object file (no program runs: cross builds work alike).
get_directory_property(_kq_directory_definitions COMPILE_DEFINITIONS)
list(TRANSFORM _kq_directory_definitions PREPEND "-D")
set(_kq_probe_dir "${PROJECT_BINARY_DIR}/CMakeFiles/kq_osal_asio_probe")
file(WRITE "${_kq_probe_dir}/probe.cpp" [=[
#include <asio/detail/config.hpp>
#define KQ_STR2(x) #x
#define KQ_STR(x) KQ_STR2(x)
#if defined(ASIO_VERSION_NAMESPACE)
extern const char kq_asio_probe[];
const char kq_asio_probe[] = "KQ_ASIO_NS[" KQ_STR(ASIO_VERSION_NAMESPACE) "]";
#else
extern const char kq_asio_probe[];
const char kq_asio_probe[] = "KQ_ASIO_NS[]";
#endif
]=])
set(_kq_saved_target_type "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
try_compile(_kq_probe_ok "${_kq_probe_dir}/build" "${_kq_probe_dir}/probe.cpp"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_kq_asio_dir}"
  COMPILE_DEFINITIONS -DASIO_STANDALONE ${_kq_directory_definitions}
  CXX_STANDARD 17
  OUTPUT_VARIABLE _kq_probe_output
  COPY_FILE "${_kq_probe_dir}/probe.a")
set(CMAKE_TRY_COMPILE_TARGET_TYPE "${_kq_saved_target_type}")
if(NOT _kq_probe_ok)
  message(FATAL_ERROR
    "Asio in ${_kq_asio_dir} does not compile with this build's flags:\n${_kq_probe_output}")
endif()
file(STRINGS "${_kq_probe_dir}/probe.a" _kq_probe_text REGEX "KQ_ASIO_NS\\[")
string(REGEX REPLACE ".*KQ_ASIO_NS\\[([A-Za-z0-9_]*)\\].*" "\\1"
  KQ_OSAL_ASIO_VERSION_NAMESPACE "${_kq_probe_text}")

if(KQ_OSAL_ASIO_VERSION_NAMESPACE)
  set(_kq_asio_namespace_note ", names in asio::${KQ_OSAL_ASIO_VERSION_NAMESPACE}")
else()
  set(_kq_asio_namespace_note "")
endif()
message(STATUS
  "Asio ${KQ_OSAL_ASIO_VERSION_STRING} (ASIO_VERSION ${KQ_OSAL_ASIO_VERSION}) from "
  "${_kq_asio_dir}${_kq_asio_namespace_note}")
