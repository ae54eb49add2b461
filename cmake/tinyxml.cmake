# TinyXML, target qmx_tinyxml.
#
# Natively it is Debian's libtinyxml-dev. The Windows build compiles the same
# library from Debian's source package, with Debian's patches (security fixes
# included) applied: one pinned version whose files must match the SHA-256
# sums of cmake/tinyxml-source.sha256. scripts/fetch-tinyxml-source.sh keeps
# the package files in a per-user cache (QMX_TINYXML_CACHE), downloading them
# only when the cache lacks them, and unpacks them into this build folder at
# configure time. Nothing of it is kept in the source tree.
if(NOT WIN32)
  find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
  find_library(TINYXML_LIBRARY tinyxml REQUIRED)
  add_library(qmx_tinyxml INTERFACE)
  target_include_directories(qmx_tinyxml INTERFACE ${TINYXML_INCLUDE_DIR})
  target_link_libraries(qmx_tinyxml INTERFACE ${TINYXML_LIBRARY})
  # Debian builds the library with the STL string classes; the header says so
  # itself, the definition only keeps that explicit.
  target_compile_definitions(qmx_tinyxml INTERFACE TIXML_USE_STL)
  return()
endif()

set(QMX_TINYXML_WORKDIR ${CMAKE_BINARY_DIR}/tinyxml-debian CACHE PATH
  "Folder into which Debian's tinyxml source package is fetched")
# The version and the checksums change together.
set(QMX_TINYXML_VERSION "2.6.2-6+deb12u1")
set(QMX_TINYXML_CHECKSUMS ${CMAKE_SOURCE_DIR}/cmake/tinyxml-source.sha256)
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(qmx_default_cache $ENV{XDG_CACHE_HOME}/qmx_gdb)
else()
  set(qmx_default_cache $ENV{HOME}/.cache/qmx_gdb)
endif()
set(QMX_TINYXML_CACHE ${qmx_default_cache} CACHE PATH
  "Folder that keeps downloaded source packages across build folders and clones")
set(QMX_TINYXML_SOURCE_DIR ${QMX_TINYXML_WORKDIR}/source)

set(qmx_tinyxml_unpacked "")
if(EXISTS ${QMX_TINYXML_SOURCE_DIR}/.qmx-unpacked)
  file(STRINGS ${QMX_TINYXML_SOURCE_DIR}/.qmx-unpacked qmx_tinyxml_unpacked LIMIT_COUNT 1)
endif()
if(NOT qmx_tinyxml_unpacked STREQUAL QMX_TINYXML_VERSION)
  message(STATUS "Unpacking Debian's tinyxml ${QMX_TINYXML_VERSION} source package into ${QMX_TINYXML_WORKDIR}")
  execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/fetch-tinyxml-source.sh
            ${QMX_TINYXML_WORKDIR} ${QMX_TINYXML_VERSION} ${QMX_TINYXML_CHECKSUMS} ${QMX_TINYXML_CACHE}
    RESULT_VARIABLE qmx_tinyxml_fetch_result
    OUTPUT_VARIABLE qmx_tinyxml_fetch_output
    ERROR_VARIABLE qmx_tinyxml_fetch_output)
  if(NOT qmx_tinyxml_fetch_result EQUAL 0)
    message(FATAL_ERROR "Fetching the tinyxml source package failed:\n${qmx_tinyxml_fetch_output}")
  endif()
  message(STATUS "${qmx_tinyxml_fetch_output}")
endif()

# The objects Debian's own build puts into libtinyxml (tinystr.cpp is empty
# when the STL strings are used).
add_library(qmx_tinyxml STATIC
  ${QMX_TINYXML_SOURCE_DIR}/tinyxml.cpp
  ${QMX_TINYXML_SOURCE_DIR}/tinyxmlparser.cpp
  ${QMX_TINYXML_SOURCE_DIR}/tinyxmlerror.cpp)
target_compile_definitions(qmx_tinyxml PUBLIC TIXML_USE_STL)
# The header comes in as a system header so that its warnings do not mix
# with ours.
target_include_directories(qmx_tinyxml SYSTEM PUBLIC ${QMX_TINYXML_SOURCE_DIR})
target_compile_options(qmx_tinyxml PRIVATE -w)
