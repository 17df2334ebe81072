# cmake -DSCRIPT=bundle.js -DTEMPLATE=backend_script.cpp.in -DOUT=backend_script.cpp -P embed_backend_script.cmake
# Writes the bundled backend into the source that carries it.
file(READ ${SCRIPT} PELKO_BACKEND_JS)
if(PELKO_BACKEND_JS MATCHES "\\)PELKO_BACKEND_JS\"")
  message(FATAL_ERROR "${SCRIPT} holds the end of the raw string that carries it")
endif()
configure_file(${TEMPLATE} ${OUT} @ONLY)
