# The start of every case's project: the rules, the plugin built by this tree, the schemas of
# schemas/ (API_SCHEMA_DIR) and SCHEMAS, a copy of those of tests/generated. A case appends the
# files it generates to `files`, which the target `generate` builds.
include(${TAMRIX_RULES})
add_executable(protoc-gen-tamrix IMPORTED)
set_property(TARGET protoc-gen-tamrix PROPERTY IMPORTED_LOCATION ${TAMRIX_PLUGIN})
file(GLOB API_SCHEMA_PROTOS ${API_SCHEMA_DIR}/*.proto)
set(files)
