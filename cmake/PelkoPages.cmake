# The page build: ui/build.mjs bundles the pages of ui/src/ into ${PELKO_PAGES_DIR}, which holds
# exactly the files the program embeds (source maps go to ${PELKO_PAGE_MAPS_DIR}). Target
# pelko_pages runs it; consumers depend on ${PELKO_PAGE_OUTPUTS}. The social backend the main page
# talks to comes from ${PELKO_SOCIAL_CONFIG}, which src/social/CMakeLists.txt generates.
include_guard(GLOBAL)

find_program(PELKO_NODE node)
if(NOT PELKO_NODE)
  message(FATAL_ERROR "node is missing: run `make deps`")
endif()

set(PELKO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(PELKO_PAGES_DIR ${PROJECT_BINARY_DIR}/ui-pages)
set(PELKO_PAGE_MAPS_DIR ${PROJECT_BINARY_DIR}/ui-maps)
set(PELKO_SOCIAL_CONFIG ${PROJECT_BINARY_DIR}/ui-config/social_config.js)
set(PELKO_PAGE_FILES
    index.html
    updater.html updater.js updater.css
    installer.html installer.js installer.css
    overlay.html overlay.js overlay.css
    pelko-icon.svg)
list(TRANSFORM PELKO_PAGE_FILES PREPEND ${PELKO_PAGES_DIR}/ OUTPUT_VARIABLE PELKO_PAGE_OUTPUTS)

file(GLOB_RECURSE pelko_page_sources CONFIGURE_DEPENDS ${PELKO_UI_DIR}/src/*)
add_custom_command(
  OUTPUT ${PELKO_PAGE_OUTPUTS}
  COMMAND ${PELKO_NODE} ${PELKO_UI_DIR}/build.mjs --out ${PELKO_PAGES_DIR} --maps ${PELKO_PAGE_MAPS_DIR}
          --social-config ${PELKO_SOCIAL_CONFIG}
  DEPENDS ${pelko_page_sources} ${PELKO_UI_DIR}/build.mjs ${PELKO_UI_DIR}/package-lock.json ${PELKO_SOCIAL_CONFIG}
  WORKING_DIRECTORY ${PELKO_UI_DIR}
  COMMENT "Building the pages of ui/src"
  VERBATIM)
add_custom_target(pelko_pages DEPENDS ${PELKO_PAGE_OUTPUTS})
