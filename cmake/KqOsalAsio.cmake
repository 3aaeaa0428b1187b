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
#   KQ_OSAL_ASIO_SETTINGS            the names of the recorded settings; each
#                                    KQ_OSAL_ASIO_<name> holds its value
#   KQ_OSAL_ASIO_ABI_SYMBOL          the symbol that names release and
#                                    settings (kq_osal_asio_abi_...)
#
# Supported releases: 1.18.1 (Yocto honister's meta-oe; 1.20.0 is that of
# kirkstone to mickledore) to 1.38.2 (README.md, "Asio"); its header check
# below refuses a copy that lacks a header the sources include for that
# release. An older release stops the configure; a newer one is used with a
# warning.
#
# One copy only: a copy that lacks a header the project includes, directly
# or through another Asio header, is refused (see the probe below).
set(KQ_OSAL_ASIO_MINIMUM 101801)
set(KQ_OSAL_ASIO_MINIMUM_STRING 1.18.1)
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
    "${KQ_OSAL_ASIO_MINIMUM_STRING}, the oldest release this library takes: "
    "set ASIO_INCLUDE_DIR to a newer one")
endif()
if(KQ_OSAL_ASIO_VERSION GREATER KQ_OSAL_ASIO_NEWEST_TESTED)
  message(WARNING
    "Asio ${KQ_OSAL_ASIO_VERSION_STRING} is newer than 1.38.2, the newest "
    "release this library was checked with")
endif()

add_library(kq_osal_asio INTERFACE)
target_compile_definitions(kq_osal_asio INTERFACE ASIO_STANDALONE)
if(NOT _kq_asio_dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  target_include_directories(kq_osal_asio SYSTEM INTERFACE "${_kq_asio_dir}")
endif()

# One probe, compiled with the build's flags and definitions (no program
# runs: cross builds work alike), checks the copy and reads the build's
# settings out of its object file:
# - every Asio header that the project includes, directly or through another
#   Asio header, must come from this copy. The compiler searches
#   ASIO_INCLUDE_DIR before its own folders, so a copy that lacks a header
#   would have it taken silently from another copy (typically the host's
#   /usr/include). The probe includes what the project's files include, under
#   the same release conditions (#if on ASIO_VERSION, __has_include; every
#   other condition counts as met), and the compiler's list of the headers it
#   opened (-H) must name this copy alone;
# - Asio's inline version namespace (1.38 and later), part of the name of
#   asio::io_context, which the public headers declare;
# - the settings that fix what Asio keeps in the loop's memory, with the
#   symbol that names them (include/kq_osal/detail/asio_abi.h computes both;
#   <kq_osal/version.h> records them).
file(GLOB_RECURSE _kq_asio_users
  "${PROJECT_SOURCE_DIR}/include/*.h"
  "${PROJECT_SOURCE_DIR}/src/*.h" "${PROJECT_SOURCE_DIR}/src/*.cpp"
  "${PROJECT_SOURCE_DIR}/tests/*.h" "${PROJECT_SOURCE_DIR}/tests/*.cpp"
  "${PROJECT_SOURCE_DIR}/examples/*.cpp" "${PROJECT_SOURCE_DIR}/bench/*.cpp")
list(REMOVE_ITEM _kq_asio_users "${PROJECT_SOURCE_DIR}/include/kq_osal/detail/asio_abi.h")
set(_kq_probe_includes "")
foreach(_kq_file IN LISTS _kq_asio_users)
  file(STRINGS "${_kq_file}" _kq_lines
    REGEX "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif|else|endif|include[ \t]*<asio[/.>])")
  # A chain of conditions is kept as written when its #if is about the Asio
  # release (and fits on one line); any other chain has all of its branches
  # taken.
  set(_kq_stack "")
  set(_kq_text "")
  set(_kq_used OFF)
  foreach(_kq_line IN LISTS _kq_lines)
    string(STRIP "${_kq_line}" _kq_line)
    if(_kq_line MATCHES "^#[ \t]*include[ \t]*(<asio[^>]*>)")
      string(APPEND _kq_text "#include ${CMAKE_MATCH_1}\n")
      set(_kq_used ON)
    elseif(_kq_line MATCHES "^#[ \t]*if")
      if(_kq_line MATCHES "ASIO_VERSION|__has_include[ \t]*\\([ \t]*<asio" AND
         NOT _kq_line MATCHES "\\\\$")
        list(APPEND _kq_stack kept)
        string(APPEND _kq_text "${_kq_line}\n")
      else()
        list(APPEND _kq_stack all)
        string(APPEND _kq_text "#if 1\n")
      endif()
    elseif(_kq_line MATCHES "^#[ \t]*(elif|else)")
      list(GET _kq_stack -1 _kq_mode)
      if(_kq_mode STREQUAL "kept")
        string(APPEND _kq_text "${_kq_line}\n")
      else()
        string(APPEND _kq_text "#endif\n#if 1\n")
      endif()
    elseif(_kq_line MATCHES "^#[ \t]*endif")
      list(POP_BACK _kq_stack)
      string(APPEND _kq_text "#endif\n")
    endif()
  endforeach()
  if(_kq_used)
    file(RELATIVE_PATH _kq_rel "${PROJECT_SOURCE_DIR}" "${_kq_file}")
    string(APPEND _kq_probe_includes "// ${_kq_rel}\n${_kq_text}")
  endif()
endforeach()

get_directory_property(_kq_directory_definitions COMPILE_DEFINITIONS)
list(APPEND _kq_directory_definitions ${KQ_OSAL_PLATFORM_DEFINITIONS})
list(TRANSFORM _kq_directory_definitions PREPEND "-D")
set(_kq_probe_dir "${PROJECT_BINARY_DIR}/CMakeFiles/kq_osal_asio_probe")
file(WRITE "${_kq_probe_dir}/probe.cpp" "#include <asio/version.hpp>
${_kq_probe_includes}
#define KQ_OSAL_ASIO_ABI_PROBE_ 1
#include \"kq_osal/detail/asio_abi.h\"
#define KQ_STR2(x) #x
#define KQ_STR(x) KQ_STR2(x)
#if defined(ASIO_VERSION_NAMESPACE)
#define KQ_PROBE_NS KQ_STR(ASIO_VERSION_NAMESPACE)
#else
#define KQ_PROBE_NS \"\"
#endif
extern const char kq_asio_probe[];
const char kq_asio_probe[] = \"KQ_ASIO_PROBE[\"
  \"NAMESPACE=\" KQ_PROBE_NS
  \",HANDLER_TRACKING=\" KQ_STR(KQ_OSAL_ASIO_ABI_TRACKING_)
  \",THREADS=\" KQ_STR(KQ_OSAL_ASIO_ABI_THREADS_)
  \",EPOLL=\" KQ_STR(KQ_OSAL_ASIO_ABI_EPOLL_)
  \",EVENTFD=\" KQ_STR(KQ_OSAL_ASIO_ABI_EVENTFD_)
  \",TIMERFD=\" KQ_STR(KQ_OSAL_ASIO_ABI_TIMERFD_)
  \",IO_URING=\" KQ_STR(KQ_OSAL_ASIO_ABI_IO_URING_)
  \",TYPEID=\" KQ_STR(KQ_OSAL_ASIO_ABI_TYPEID_)
  \",RECYCLING=\" KQ_STR(KQ_OSAL_ASIO_ABI_RECYCLING_)
  \",THREAD_KEYWORD=\" KQ_STR(KQ_OSAL_ASIO_ABI_THREAD_KEYWORD_)
  \",ALIGNED_ALLOC=\" KQ_STR(KQ_OSAL_ASIO_ABI_ALIGNED_ALLOC_)
  \",TIME_BITS=\" KQ_STR(KQ_OSAL_ASIO_ABI_TIME_BITS_)
  \",OFFSET_BITS=\" KQ_STR(KQ_OSAL_ASIO_ABI_OFFSET_BITS_)
  \",SYMBOL=\" KQ_STR(KQ_OSAL_ASIO_ABI_SYMBOL_) \"]\";
")
set(_kq_saved_target_type "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
try_compile(_kq_probe_ok "${_kq_probe_dir}/build" "${_kq_probe_dir}/probe.cpp"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_kq_asio_dir};${PROJECT_SOURCE_DIR}/include"
  COMPILE_DEFINITIONS -DASIO_STANDALONE ${_kq_directory_definitions} -H
  CXX_STANDARD 17
  OUTPUT_VARIABLE _kq_probe_output
  COPY_FILE "${_kq_probe_dir}/probe.a")
set(CMAKE_TRY_COMPILE_TARGET_TYPE "${_kq_saved_target_type}")
file(WRITE "${_kq_probe_dir}/probe.log" "${_kq_probe_output}")
# The headers the compiler opened, also when it failed on one of them:
# every Asio one must be of this copy.
string(REGEX MATCHALL "\n\\.+ [^\n]*/asio(\\.hpp|/[^\n]*)" _kq_opened "\n${_kq_probe_output}")
set(_kq_asio_elsewhere "")
foreach(_kq_path IN LISTS _kq_opened)
  string(REGEX REPLACE "^\n\\.+ " "" _kq_path "${_kq_path}")
  string(STRIP "${_kq_path}" _kq_path)
  if(NOT _kq_path MATCHES "\\.hpp$")
    continue()
  endif()
  string(FIND "${_kq_path}" "${_kq_asio_dir}/" _kq_at)
  if(NOT _kq_at EQUAL 0)
    list(APPEND _kq_asio_elsewhere "${_kq_path}")
  endif()
endforeach()
if(_kq_asio_elsewhere)
  list(REMOVE_DUPLICATES _kq_asio_elsewhere)
  list(GET _kq_asio_elsewhere 0 _kq_first)
  string(REGEX REPLACE ".*/(asio(\\.hpp|/.*))$" "\\1" _kq_missing "${_kq_first}")
  list(LENGTH _kq_asio_elsewhere _kq_count)
  message(FATAL_ERROR
    "Asio ${KQ_OSAL_ASIO_VERSION_STRING} in ${_kq_asio_dir} lacks ${_kq_missing}: "
    "the compiler would take it from another copy of Asio (${_kq_first}; "
    "${_kq_count} header(s) in all, see ${_kq_probe_dir}/probe.log)")
endif()

if(NOT _kq_probe_ok)
  if(_kq_probe_output MATCHES "(asio[/.][^: \n]*): No such file")
    message(FATAL_ERROR
      "Asio ${KQ_OSAL_ASIO_VERSION_STRING} in ${_kq_asio_dir} lacks ${CMAKE_MATCH_1}, "
      "which the project includes (directly or through another Asio header): "
      "not a complete copy of Asio")
  endif()
  message(FATAL_ERROR
    "Asio in ${_kq_asio_dir} does not compile with this build's flags "
    "(${_kq_probe_dir}/probe.log):\n${_kq_probe_output}")
endif()
file(STRINGS "${_kq_probe_dir}/probe.a" _kq_probe_text REGEX "KQ_ASIO_PROBE\\[")
string(REGEX REPLACE ".*KQ_ASIO_PROBE\\[([A-Za-z0-9_=,]*)\\].*" "\\1" _kq_probe_text "${_kq_probe_text}")
set(KQ_OSAL_ASIO_SETTINGS HANDLER_TRACKING THREADS EPOLL EVENTFD TIMERFD IO_URING
  TYPEID RECYCLING THREAD_KEYWORD ALIGNED_ALLOC TIME_BITS OFFSET_BITS)
foreach(_kq_field NAMESPACE ${KQ_OSAL_ASIO_SETTINGS} SYMBOL)
  if(NOT _kq_probe_text MATCHES "(^|,)${_kq_field}=([A-Za-z0-9_]*)")
    message(FATAL_ERROR "The Asio probe did not report ${_kq_field}: ${_kq_probe_text}")
  endif()
  set(_kq_value "${CMAKE_MATCH_2}")
  if(_kq_field STREQUAL "NAMESPACE")
    set(KQ_OSAL_ASIO_VERSION_NAMESPACE "${_kq_value}")
  elseif(_kq_field STREQUAL "SYMBOL")
    set(KQ_OSAL_ASIO_ABI_SYMBOL "${_kq_value}")
  else()
    set(KQ_OSAL_ASIO_${_kq_field} "${_kq_value}")
  endif()
endforeach()

if(KQ_OSAL_ASIO_VERSION_NAMESPACE)
  set(_kq_asio_namespace_note ", names in asio::${KQ_OSAL_ASIO_VERSION_NAMESPACE}")
else()
  set(_kq_asio_namespace_note "")
endif()
set(_kq_asio_settings_note "")
if(KQ_OSAL_ASIO_HANDLER_TRACKING)
  string(APPEND _kq_asio_settings_note ", handler tracking")
endif()
message(STATUS
  "Asio ${KQ_OSAL_ASIO_VERSION_STRING} (ASIO_VERSION ${KQ_OSAL_ASIO_VERSION}) from "
  "${_kq_asio_dir}${_kq_asio_namespace_note}${_kq_asio_settings_note}")
