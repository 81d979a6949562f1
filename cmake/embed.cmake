# ostrel_embed(<target> <namespace-name> BASE <dir> FILES <file>...)
# Compiles the given files into <target> as byte arrays, looked up at run time
# by their path relative to BASE (see src/core/resources.h), so an install is
# one executable.
function(ostrel_embed target name)
  cmake_parse_arguments(E "" "BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cpp)
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${name} -DBASE=${E_BASE}
            "-DFILES=${files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${name} resources"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, in name order, so a new module needs no edit of its parent.
macro(ostrel_add_subdirs)
  file(GLOB _ostrel_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _ostrel_children)
  foreach(_child IN LISTS _ostrel_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
