# The start of every case's project: the rules, the plugin built by this tree, the schemas of
# schemas/ (API_SCHEMA_DIR) and SCHEMAS, a copy of those of tests/generated. A case appends the
# files it generates to `files`, which the target `generate` builds.
include(${TAMRIX_RULES})
add_executable(protoc-gen-tamrix IMPORTED)
set_property(TARGET protoc-gen-tamrix PROPERTY IMPORTED_LOCATION ${TAMRIX_PLUGIN})
file(GLOB API_SCHEMA_PROTOS ${API_SCHEMA_DIR}/*.proto)
set(files)

# check_generated(<dir> DEPENDS <target>... FILES <entry>...): after <target>s, the folder <dir>
# must hold exactly the files the entries name, with the contents they name (Generated.cmake);
# the build fails otherwise.
function(check_generated dir)
  cmake_parse_arguments(A "" "" "DEPENDS;FILES" ${ARGN})
  list(JOIN A_FILES "|" files)
  string(MAKE_C_IDENTIFIER "check_${dir}" target)
  add_custom_target(${target} ALL
                    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DFILES=${files}
                            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/Generated.cmake
                    VERBATIM)
  add_dependencies(${target} ${A_DEPENDS})
endfunction()
