# Generator rules for the code that protoc-gen-tamrix (tools/) writes from the schemas.
#
# tamrix_rpc_server(<out_var> <Schema> [SERVICE_ID n] [PARTS n])
#   Generates the server stub of the service of schemas/<Schema>.proto (a service named like its
#   file) into <build>/api/server/services: <Schema>ServerRpc.h, <Schema>ServerRpc.cc and, with
#   PARTS n > 1, <Schema>ServerRpc_part2.cc .. _part<n>.cc. Appends the files to <out_var>.
#   SERVICE_ID gives the service id of a schema that carries no service_id option.
function(tamrix_rpc_server out_var schema)
  cmake_parse_arguments(A "" "SERVICE_ID;PARTS" "" ${ARGN})
  if(NOT A_PARTS)
    set(A_PARTS 1)
  endif()
  set(params "server,parts=${A_PARTS}")
  if(A_SERVICE_ID)
    string(APPEND params ",service_id=${A_SERVICE_ID}")
  endif()
  set(dir ${PROJECT_BINARY_DIR}/api/server/services)
  set(outputs ${dir}/${schema}ServerRpc.h ${dir}/${schema}ServerRpc.cc)
  if(A_PARTS GREATER 1)
    foreach(part RANGE 2 ${A_PARTS})
      list(APPEND outputs ${dir}/${schema}ServerRpc_part${part}.cc)
    endforeach()
  endif()
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --plugin=protoc-gen-tamrix=$<TARGET_FILE:protoc-gen-tamrix>
            --tamrix_out=${params}:${dir} -I ${API_SCHEMA_DIR} -I ${Protobuf_INCLUDE_DIRS}
            ${API_SCHEMA_DIR}/${schema}.proto
    DEPENDS protoc-gen-tamrix ${API_SCHEMA_PROTOS}
    COMMENT "protoc-gen-tamrix ${schema} server stub"
    VERBATIM)
  set(${out_var} ${${out_var}} ${outputs} PARENT_SCOPE)
endfunction()

# tamrix_rpc_client(<out_var> <Schema> [SERVICE_ID n] [PARTS n] [REGISTER_EMPTY_CALLBACKS])
#   Generates the client of the service of schemas/<Schema>.proto into the current binary folder:
#   <Schema>Client.h, <Schema>Client.cc and, with PARTS n > 1, <Schema>Client_part2.cc ..
#   _part<n>.cc. Appends the files to <out_var>. Include the header as
#   "<folder relative to the source root>/<Schema>Client.h". REGISTER_EMPTY_CALLBACKS: a
#   subscription with an empty user function registers a callback object that runs nothing.
function(tamrix_rpc_client out_var schema)
  cmake_parse_arguments(A "REGISTER_EMPTY_CALLBACKS" "SERVICE_ID;PARTS" "" ${ARGN})
  if(NOT A_PARTS)
    set(A_PARTS 1)
  endif()
  set(params "client,parts=${A_PARTS}")
  if(A_SERVICE_ID)
    string(APPEND params ",service_id=${A_SERVICE_ID}")
  endif()
  if(A_REGISTER_EMPTY_CALLBACKS)
    string(APPEND params ",register_empty")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(outputs ${dir}/${schema}Client.h ${dir}/${schema}Client.cc)
  if(A_PARTS GREATER 1)
    foreach(part RANGE 2 ${A_PARTS})
      list(APPEND outputs ${dir}/${schema}Client_part${part}.cc)
    endforeach()
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --plugin=protoc-gen-tamrix=$<TARGET_FILE:protoc-gen-tamrix>
            --tamrix_out=${params}:${dir} -I ${API_SCHEMA_DIR} -I ${Protobuf_INCLUDE_DIRS}
            ${API_SCHEMA_DIR}/${schema}.proto
    DEPENDS protoc-gen-tamrix ${API_SCHEMA_PROTOS}
    COMMENT "protoc-gen-tamrix ${schema} client"
    VERBATIM)
  set(${out_var} ${${out_var}} ${outputs} PARENT_SCOPE)
endfunction()
