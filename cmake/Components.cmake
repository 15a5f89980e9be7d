# velomar_library(name dir-or-file... [EXCLUDE file...]): a static library of every .cpp in the given
# folders (not their subfolders) and the given files.
function(velomar_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(sources)
  foreach(item IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(NOT item MATCHES "\\.cpp$")
      # A folder; one whose devices are not written yet may not exist in a checkout.
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${item}/*.cpp)
      list(APPEND sources ${found})
    else()
      list(APPEND sources ${CMAKE_SOURCE_DIR}/${item})
    endif()
  endforeach()
  foreach(item IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${item})
  endforeach()
  if(NOT sources)
    # A component whose devices are not built yet still links.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
