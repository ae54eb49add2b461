# TinyXML, target qmx_tinyxml.
#
# Natively it is Debian's libtinyxml-dev. The Windows build compiles the same
# library from Debian's source package, with Debian's patches (security fixes
# included) applied; scripts/fetch-tinyxml-source.sh downloads and unpacks it
# into this build folder at configure time. Nothing of it is kept in the
# source tree.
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
set(QMX_TINYXML_VERSION "" CACHE STRING
  "Debian version of the tinyxml source package (empty: the newest)")
set(QMX_TINYXML_SOURCE_DIR ${QMX_TINYXML_WORKDIR}/source)

if(NOT EXISTS ${QMX_TINYXML_SOURCE_DIR}/.qmx-unpacked)
  message(STATUS "Fetching Debian's tinyxml source package into ${QMX_TINYXML_WORKDIR}")
  execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/fetch-tinyxml-source.sh
            ${QMX_TINYXML_WORKDIR} ${QMX_TINYXML_VERSION}
    RESULT_VARIABLE qmx_tinyxml_fetch_result
    OUTPUT_VARIABLE qmx_tinyxml_fetch_output
    ERROR_VARIABLE qmx_tinyxml_fetch_output)
  if(NOT qmx_tinyxml_fetch_result EQUAL 0)
    message(FATAL_ERROR "Fetching the tinyxml source package failed:\n${qmx_tinyxml_fetch_output}")
  endif()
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
