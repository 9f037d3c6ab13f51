# The library's stages: one folder of dadadev/src and one static library each.
#
#   dadadev_stage(NAME SOURCES files... [HEADERS public headers...] [DEPENDS stages...])
#
# makes `dadadev_NAME` from src/NAME/ and `dadadev_NAME_headers`, the stage's
# internal headers (src/NAME) with those of the stages it depends on. A stage
# links the stages it names and sees only their internal headers, so an
# include that reaches a stage it does not name fails to build. DEPENDS lists
# every stage used, not only the nearest: the table written by
# dadadev_write_stage_table is what the `library_layers` test checks the
# public headers against, and they all live in include/dadadev/.
function(dadadev_stage name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;HEADERS;DEPENDS")
  set(folder ${CMAKE_CURRENT_SOURCE_DIR}/src/${name})
  list(TRANSFORM ARG_SOURCES PREPEND ${folder}/)
  add_library(dadadev_${name} STATIC ${ARG_SOURCES})
  add_library(dadadev_${name}_headers INTERFACE)
  target_include_directories(dadadev_${name}_headers INTERFACE ${folder})
  foreach(stage IN LISTS ARG_DEPENDS)
    if(NOT TARGET dadadev_${stage})
      message(FATAL_ERROR "Stage ${name} depends on ${stage}, which is not declared before it")
    endif()
    target_link_libraries(dadadev_${name} PUBLIC dadadev_${stage})
    target_link_libraries(dadadev_${name}_headers INTERFACE dadadev_${stage}_headers)
  endforeach()
  target_link_libraries(dadadev_${name} PRIVATE dadadev_${name}_headers)
  list(JOIN ARG_DEPENDS "," depends)
  list(JOIN ARG_HEADERS "," headers)
  set_property(GLOBAL APPEND PROPERTY DADADEV_STAGES "${name}|${depends}|${headers}")
endfunction()

# One line per stage, "name|stages it may use|its public headers", lists
# separated by commas.
function(dadadev_write_stage_table file)
  get_property(stages GLOBAL PROPERTY DADADEV_STAGES)
  list(JOIN stages "\n" text)
  file(WRITE ${file} "${text}\n")
endfunction()
