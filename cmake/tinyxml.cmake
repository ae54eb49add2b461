# TinyXML: Debian's libtinyxml-dev natively. The Windows build compiles it
# from Debian's source package (see scripts/fetch-tinyxml-source.sh).
add_library(qmx_tinyxml INTERFACE)
if(NOT WIN32)
  find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
  find_library(TINYXML_LIBRARY tinyxml REQUIRED)
  target_include_directories(qmx_tinyxml INTERFACE ${TINYXML_INCLUDE_DIR})
  target_link_libraries(qmx_tinyxml INTERFACE ${TINYXML_LIBRARY})
endif()
