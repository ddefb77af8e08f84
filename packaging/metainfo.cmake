# Writes the AppStream metainfo from pairsound.metainfo.xml.in. Included by this
# folder's CMakeLists.txt, and run by scripts/package.sh to validate the screenshot's
# description with a sample address:
#
#   cmake -DMETAINFO_OUT=FILE -DPAIRSOUND_APPSTREAM_ID=ID [-DPAIRSOUND_SCREENSHOT_URL=URL] -P metainfo.cmake
file(READ ${CMAKE_CURRENT_LIST_DIR}/pairsound.metainfo.xml.in PS_METAINFO)
# AppStream wants a web address for each screenshot, so without one the screenshot
# is left out.
if(NOT PAIRSOUND_SCREENSHOT_URL)
  string(REGEX REPLACE "  <screenshots>.*</screenshots>\n" "" PS_METAINFO "${PS_METAINFO}")
endif()
file(CONFIGURE OUTPUT ${METAINFO_OUT} CONTENT "${PS_METAINFO}" @ONLY)
