# The API reference: `cmake --build BUILD --target docs` makes HTML with
# Doxygen from the public headers into BUILD/docs/html. Every warning (an
# undocumented declaration among them) fails the target. Without Doxygen the
# target is left out (cmake/OptionalParts.cmake says so).
set(TAVIM_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${TAVIM_DOCS_DIR}/Doxyfile @ONLY)
# Globbed, so a public header added later is a dependency too.
file(GLOB tavim_public_headers CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/include/tavim/*.h ${PROJECT_SOURCE_DIR}/include/tavim/*.h.in)
# A stamp, not index.html: a run that fails on a warning leaves HTML behind
# but no stamp, so the next build runs Doxygen again.
add_custom_command(OUTPUT ${TAVIM_DOCS_DIR}/html.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TAVIM_DOCS_DIR}/html
  COMMAND Doxygen::doxygen ${TAVIM_DOCS_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -E touch ${TAVIM_DOCS_DIR}/html.stamp
  DEPENDS ${tavim_public_headers} ${PROJECT_BINARY_DIR}/include/tavim/version.h
          ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_SOURCE_DIR}/docs/mainpage.md
  WORKING_DIRECTORY ${TAVIM_DOCS_DIR}
  COMMENT "Making the API reference in ${TAVIM_DOCS_DIR}/html"
  VERBATIM)
add_custom_target(docs DEPENDS ${TAVIM_DOCS_DIR}/html.stamp)
