# embed_text(output symbol input...): writes a .cpp defining `const char* const <symbol>` (in
# namespace ps2::gpu) with the inputs' text, at configure time; CMake runs again when an input changes.
function(embed_text output symbol)
  set(text "")
  foreach(input IN LISTS ARGN)
    file(READ ${input} part)
    string(APPEND text "${part}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  endforeach()
  set(content "namespace ps2::gpu {\nextern const char* const ${symbol};\nconst char* const ${symbol} = R\"wgsl(${text})wgsl\";\n}\n")
  set(old "")
  if(EXISTS ${output})
    file(READ ${output} old)
  endif()
  # Unchanged text leaves the file alone, so a reconfigure does not rebuild it.
  if(NOT old STREQUAL content)
    file(WRITE ${output} "${content}")
  endif()
endfunction()
