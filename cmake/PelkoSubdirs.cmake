# Adds every immediate subfolder of DIR that has a CMakeLists.txt, in name order,
# so a new module is picked up by creating its folder (no shared list to edit). Further
# arguments (EXCLUDE_FROM_ALL) are passed on to add_subdirectory.
function(pelko_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child} ${ARGN})
    endif()
  endforeach()
endfunction()
