# pelko_embed_pages(TARGET <library> FUNCTION <namespace::name> DIR <folder> [FILES <file>... AFTER <target>])
# Makes a static library whose one function returns the folder's files as a brotli-compressed
# page table (see platform/web_pages.h). Without FILES, files added to the folder are picked up
# on the next build; a folder that a build step fills names its files and that step's target.
include_guard(GLOBAL)

pkg_check_modules(PELKO_BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)

if(NOT TARGET pelko_embed_pages)
  add_executable(pelko_embed_pages ${CMAKE_CURRENT_LIST_DIR}/embed_pages.cpp)
  target_link_libraries(pelko_embed_pages PRIVATE PkgConfig::PELKO_BROTLI)
  set_target_properties(pelko_embed_pages PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/build-tools)
endif()

function(pelko_embed_pages)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;DIR;AFTER" "FILES" ${ARGN})
  if(E_FILES)
    set(files ${E_FILES})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_DIR}/*")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND pelko_embed_pages ${out} ${E_FUNCTION} ${E_DIR}
    DEPENDS pelko_embed_pages ${files}
    COMMENT "Compressing the pages of ${E_DIR}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out})
  target_link_libraries(${E_TARGET} PUBLIC pelko_platform_pages)
  if(E_AFTER)
    add_dependencies(${E_TARGET} ${E_AFTER})
  endif()
endfunction()
