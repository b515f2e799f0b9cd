# Generator rules for the code that protoc (messages) and protoc-gen-tamrix (tools/: stubs and
# clients) write from the schemas. Relative paths are read as elsewhere in CMake: protos and
# schema folders from the current source folder, output folders from the current binary folder.
#
# Limits that stay:
#   - A server stub class is global and named after the service only (<Svc>Server): one program
#     cannot link two services of the same name from different packages, nor a service named like
#     one of the project's own stubs (BaseServer, SessionServer, ...) together with api_services.
#   - Each stub .cc keeps file-local helper names (Row, kRows), so stubs cannot share one
#     unity-build translation unit.
#   - The schemas of a call are laid out flat: imports between sub-folders of the user's schema
#     tree are not supported. IMPORT folders serve tamrix_protoc_cpp only.
#   - A user's schema cannot be named like one of the library's (schemas/: Session, Test, Base,
#     Common, Error, ...): protoc's names of the two would clash at link time, so the rules
#     refuse it at configure, naming the clash.

# The rules' custom commands read protoc's dependency files as CMake 3.20 and later do, whatever
# version the calling project asks for: otherwise Ninja looks for its own relative output names in
# them, finds absolute ones and reruns protoc on every build. Functions keep the policies of their
# definition.
cmake_policy(PUSH)
cmake_policy(SET CMP0116 NEW)

# Calls the rule <fn> (ARGN its arguments) and appends the files it names to the caller's list
# <out_var>. A macro, so the list is read and written in the caller's own scope, whatever its
# name: a function reading ${${out_var}} would read its own local of that name instead.
macro(_tamrix_append_files fn out_var)
  cmake_language(CALL ${fn} _tamrix_files_of_${out_var} ${ARGN})
  list(APPEND ${out_var} ${_tamrix_files_of_${out_var}})
  unset(_tamrix_files_of_${out_var})
endmacro()

# Stops the configure when <proto>, a user's schema (outside API_SCHEMA_DIR), is named like one
# of the library's schemas (API_SCHEMA_PROTOS): protoc names the generated files and their global
# symbols after the file (schemas/Session.pb.h, descriptor_table_Session_2eproto), so a program
# could not link both beside api_schemas, which api_stub and api_client link.
function(_tamrix_check_schema_name proto)
  get_filename_component(dir ${proto} DIRECTORY)
  if(NOT API_SCHEMA_DIR OR dir STREQUAL API_SCHEMA_DIR)
    return()
  endif()
  get_filename_component(stem ${proto} NAME_WLE)
  foreach(library IN LISTS API_SCHEMA_PROTOS)
    get_filename_component(library_stem ${library} NAME_WLE)
    if(stem STREQUAL library_stem)
      get_filename_component(name ${library} NAME)
      message(FATAL_ERROR "${proto} is named like the library's schema ${name} (of "
                          "${API_SCHEMA_DIR}, linked by api_stub and api_client): protoc names "
                          "the generated files and symbols after the file, so the two would "
                          "clash at link time; rename it (for example to My${stem}.proto)")
    endif()
  endforeach()
endfunction()

# protoc's -I options for protobuf's own schemas (the well-known types). find_package(Protobuf)
# sets Protobuf_INCLUDE_DIRS only in the folder that called it; its cache entry
# Protobuf_INCLUDE_DIR reaches every folder, also those of a project that embeds this one.
function(_tamrix_proto_includes out_var)
  set(dirs ${Protobuf_INCLUDE_DIRS})
  if(NOT dirs)
    set(dirs ${Protobuf_INCLUDE_DIR})
  endif()
  if(NOT dirs)
    message(FATAL_ERROR "protobuf's include folder is unknown: call find_package(Protobuf) first")
  endif()
  list(TRANSFORM dirs PREPEND "-I")
  set(${out_var} ${dirs} PARENT_SCOPE)
endfunction()

# Makes the rule whose first output is <output> wait for the schemas that commands of the calling
# folder write and that <proto> reads, directly or through other schemas, looked up in the
# <folder>s (ARGN) as protoc looks them up. Resolved once the folder's CMakeLists.txt has run, so
# a command listed after the rule counts too.
function(_tamrix_wait_for_made_schemas output proto)
  get_property(count DIRECTORY PROPERTY _tamrix_reads)
  if(NOT count)
    set(count 0)
    cmake_language(DEFER CALL _tamrix_add_made_schemas)
  endif()
  math(EXPR count "${count} + 1")
  set_property(DIRECTORY PROPERTY _tamrix_reads ${count})
  set_property(DIRECTORY PROPERTY _tamrix_read_${count} ${output} ${proto} ${ARGN})
endfunction()

# The deferred half of _tamrix_wait_for_made_schemas, at the end of the calling folder.
function(_tamrix_add_made_schemas)
  get_property(count DIRECTORY PROPERTY _tamrix_reads)
  # The written schemas that the folder's rules name: one not written yet may import any of them.
  set(named)
  foreach(index RANGE 1 ${count})
    get_property(read DIRECTORY PROPERTY _tamrix_read_${index})
    list(GET read 1 proto)
    get_source_file_property(generated ${proto} GENERATED)
    if(generated)
      list(APPEND named ${proto})
    endif()
  endforeach()
  foreach(index RANGE 1 ${count})
    get_property(read DIRECTORY PROPERTY _tamrix_read_${index})
    list(POP_FRONT read output proto)
    _tamrix_made_imports(made ${proto} "${named}" ${read})
    if(made)
      add_custom_command(OUTPUT ${output} APPEND DEPENDS ${made})
    endif()
  endforeach()
endfunction()

# Sets <out_var> to the schemas that <proto> reads, directly or not, and that a command of this
# folder writes, each looked up in the <folder>s (ARGN) in order. A written schema that does not
# exist yet has imports unknown at configure: it may read any written schema of <named> in one of
# the folders. Imports are read at configure; each schema read is a configure dependency, so an
# edited import list is read again.
function(_tamrix_made_imports out_var proto named)
  set(made)
  set(seen)
  set(todo ${proto})
  while(todo)
    list(POP_FRONT todo file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    if(NOT EXISTS ${file})
      get_source_file_property(generated ${file} GENERATED)
      if(generated)
        foreach(other IN LISTS named)
          get_filename_component(other_dir ${other} DIRECTORY)
          if(NOT other STREQUAL file AND other_dir IN_LIST ARGN)
            list(APPEND made ${other})
          endif()
        endforeach()
      endif()
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*import[ \t]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      foreach(folder IN LISTS ARGN)
        set(candidate ${folder}/${name})
        get_source_file_property(generated ${candidate} GENERATED)
        if(generated)
          list(APPEND made ${candidate})
        endif()
        if(generated OR EXISTS ${candidate})
          list(APPEND todo ${candidate})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES made)
  set(${out_var} ${made} PARENT_SCOPE)
endfunction()

# tamrix_protoc_cpp(<out_var> <out_dir> <proto>... [IMPORT <dir>...])
#   protoc's C++ messages of each <proto> into <out_dir> (<Name>.pb.h, <Name>.pb.cc), imports
#   resolved in the proto's own folder, the folder of the first <proto>, then the IMPORT folders.
#   Every file is regenerated when any of the protos or of the IMPORT folders' protos changes,
#   and when any schema it imports, directly or not, changes (protoc's dependency list, read by
#   the build, also for a schema that another call generates; under Makefiles any schema of the
#   folders protoc reads). A proto named like one of the library's schemas (Session.proto, ...)
#   stops the configure. Appends the files to <out_var>.
#   A proto or a schema it imports, directly or not, may be one that a command of the same folder
#   writes, listed before or after the call: protoc runs after it. A written schema's own imports
#   are unknown until the build wrote it: it waits for the written schemas that the folder's rules
#   name (compile the messages of each).
macro(tamrix_protoc_cpp out_var)
  _tamrix_append_files(_tamrix_protoc_cpp ${out_var} ${ARGN})
endmacro()
function(_tamrix_protoc_cpp out_var out_dir)
  cmake_parse_arguments(A "" "" "IMPORT" ${ARGN})
  get_filename_component(out_dir ${out_dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(protos)
  foreach(proto IN LISTS A_UNPARSED_ARGUMENTS)
    get_filename_component(proto ${proto} ABSOLUTE)
    _tamrix_check_schema_name(${proto})
    list(APPEND protos ${proto})
  endforeach()
  list(GET protos 0 first)
  get_filename_component(schema_dir ${first} DIRECTORY)
  set(includes -I ${schema_dir})
  set(depends ${protos})
  set(import_dirs)
  foreach(dir IN LISTS A_IMPORT)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND includes -I ${dir})
    list(APPEND import_dirs ${dir})
    file(GLOB imported CONFIGURE_DEPENDS ${dir}/*.proto ${dir}/*.protodevel)
    list(APPEND depends ${imported})
  endforeach()
  # protoc writes into these but makes no folder
  file(MAKE_DIRECTORY ${out_dir} ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/tamrix_protoc)
  _tamrix_proto_includes(proto_includes)
  # Beside this file, wherever the calling project is (one that embeds this one included).
  set(rewrite ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/TamrixDepfile.cmake)
  # CMake's Makefiles generator (3.25) adds what a dependency file lists to what it listed before
  # and never drops a path, so once an imported schema moved or was deleted, the importer would be
  # regenerated on every build; it also writes no rule for a dependency file of a folder whose path
  # below the build root holds a space. Under Makefiles, a schema depends on every schema of the
  # folders protoc reads instead (what the schemas import comes from those).
  set(depfile ON)
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    set(depfile OFF)
    list(TRANSFORM protos REPLACE "/[^/]*$" "" OUTPUT_VARIABLE folders)
    list(APPEND folders ${schema_dir})
    list(REMOVE_DUPLICATES folders)
    set(patterns ${folders})
    list(TRANSFORM folders APPEND /*.protodevel)
    list(TRANSFORM patterns APPEND /*.proto)
    file(GLOB folder_protos CONFIGURE_DEPENDS ${patterns} ${folders})
    list(APPEND depends ${folder_protos})
  endif()
  set(files)
  foreach(proto IN LISTS protos)
    get_filename_component(stem ${proto} NAME_WLE)
    get_filename_component(proto_dir ${proto} DIRECTORY)
    set(cc ${out_dir}/${stem}.pb.cc)
    set(h ${out_dir}/${stem}.pb.h)
    # What the schema imports, as protoc found it, kept out of <out_dir> (named after the output,
    # which has one rule).
    string(SHA1 key ${cc})
    string(SUBSTRING ${key} 0 12 key)
    set(deps ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/tamrix_protoc/${stem}.${key}.d)
    set(dependency_file)
    if(depfile)
      set(dependency_file DEPFILE ${deps})
    endif()
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${out_dir} --dependency_out=${deps}.protoc
              -I ${proto_dir} ${includes} ${proto_includes} ${proto}
      COMMAND ${CMAKE_COMMAND} -DIN=${deps}.protoc -DOUT=${deps} -P ${rewrite}
      DEPENDS ${depends} ${Protobuf_PROTOC_EXECUTABLE} ${rewrite}
      ${dependency_file}
      COMMENT "protoc ${stem}.proto"
      VERBATIM)
    _tamrix_wait_for_made_schemas(${cc} ${proto} ${proto_dir} ${schema_dir} ${import_dirs})
    list(APPEND files ${cc} ${h})
  endforeach()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# Shared by both generator rules below: the protoc command line of protoc-gen-tamrix with
# <params> on <schema_dir>/<schema>.proto into <dir>, the schemas of schemas/ importable, writing
# <outputs> (<Service><stem>.h/.cc.. of each of the <services>). The plugin is told the services,
# so it writes exactly the outputs (a schema's other services are other rules' files) and stops
# the build when the schema lacks one; the outputs are removed first, so none is left from an
# older schema. Each output has one rule: a second call asking for the same files, from any
# folder (another schema holding a service of the same name too), stops the configure.
function(_tamrix_rpc_generate outputs services stem params dir schema_dir schema comment)
  _tamrix_check_schema_name(${schema_dir}/${schema}.proto)
  foreach(file IN LISTS outputs)
    get_property(owner GLOBAL PROPERTY _tamrix_rpc_rule:${file})
    if(owner)
      list(GET owner 0 owner_dir)
      list(GET owner 1 owner_schema)
      get_filename_component(name ${file} NAME)
      string(REGEX REPLACE "${stem}(_part[0-9]+)?\\.(h|cc)$" "" service ${name})
      message(FATAL_ERROR "${file} is generated in ${owner_dir} already, for service ${service} "
                          "of ${owner_schema}.proto, and ${schema}.proto asks for it again (in "
                          "${CMAKE_CURRENT_SOURCE_DIR}): generate it once and share the files, or "
                          "write them elsewhere (OUT_ROOT, OUT_DIR)")
    endif()
    set_property(GLOBAL PROPERTY _tamrix_rpc_rule:${file} ${CMAKE_CURRENT_SOURCE_DIR} ${schema})
  endforeach()
  foreach(service IN LISTS services)
    string(APPEND params ",service=${service}")
  endforeach()
  _tamrix_proto_includes(proto_includes)
  # The schema itself, also one the build writes (the build-made schemas it imports are waited
  # for at the end of the folder).
  set(depends ${API_SCHEMA_PROTOS} ${schema_dir}/${schema}.proto)
  if(NOT schema_dir STREQUAL API_SCHEMA_DIR)
    file(GLOB own CONFIGURE_DEPENDS ${schema_dir}/*.proto ${schema_dir}/*.protodevel)
    list(APPEND depends ${own})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${outputs}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE}
            --plugin=protoc-gen-tamrix=$<TARGET_FILE:protoc-gen-tamrix> --tamrix_out=${params}:${dir}
            -I ${schema_dir} -I ${API_SCHEMA_DIR} ${proto_includes}
            ${schema_dir}/${schema}.proto
    DEPENDS protoc-gen-tamrix ${depends}
    COMMENT "protoc-gen-tamrix ${schema} ${comment}"
    VERBATIM)
  list(GET outputs 0 first)
  _tamrix_wait_for_made_schemas(${first} ${schema_dir}/${schema}.proto ${schema_dir}
                                ${API_SCHEMA_DIR})
endfunction()

# Shared by both generator rules below: in <out_var> the files protoc-gen-tamrix writes into
# <dir> for each service named after <schema> (<schema> itself when none is, each name once),
# in <services_var> those services: <Service><stem>.h, <Service><stem>.cc and, with <parts> > 1,
# <Service><stem>_part2.cc .. _part<parts>.cc. A service id given by parameter names one service
# only.
function(_tamrix_rpc_outputs out_var services_var dir stem parts schema service_id)
  set(services ${ARGN})
  if(NOT services)
    set(services ${schema})
  endif()
  list(REMOVE_DUPLICATES services)
  list(LENGTH services count)
  if(service_id AND count GREATER 1)
    message(FATAL_ERROR "${schema}.proto: SERVICE_ID names one service, SERVICES names ${count}")
  endif()
  set(outputs)
  foreach(service IN LISTS services)
    list(APPEND outputs ${dir}/${service}${stem}.h ${dir}/${service}${stem}.cc)
    if(parts GREATER 1)
      foreach(part RANGE 2 ${parts})
        list(APPEND outputs ${dir}/${service}${stem}_part${part}.cc)
      endforeach()
    endif()
  endforeach()
  set(${out_var} ${outputs} PARENT_SCOPE)
  set(${services_var} ${services} PARENT_SCOPE)
endfunction()

# tamrix_rpc_server(<out_var> <Schema> [SERVICE_ID n] [PARTS n] [SCHEMA_DIR dir] [OUT_ROOT dir]
#                   [SERVICES <Service>...])
#   Generates the server stubs of the services of schemas/<Schema>.proto into
#   <build>/api/server/services, per service: <Service>ServerRpc.h, <Service>ServerRpc.cc and,
#   with PARTS n > 1, <Service>ServerRpc_part2.cc .. _part<n>.cc. Appends the files to <out_var>.
#   SERVICES names every service the schema holds (default: one service named like the file, so
#   a file name with dots needs it); a name the schema lacks stops the build. SERVICE_ID gives the
#   service id of a schema of one service that carries no service_id option. SCHEMA_DIR takes the
#   schema from another folder (which may import those of schemas/); the schema, and a schema it
#   imports from its folder, may be written by a command of the calling folder (as for
#   tamrix_protoc_cpp). OUT_ROOT puts the files under <dir>/api/server/services instead (the stub
#   includes its header by that path). Files have one place in the build: a stub asked for by a
#   second call (of any folder, or of another schema with a service of the same name) stops the
#   configure. The stub, as the client, includes the messages its rpcs use as
#   "schemas/<Name>.pb.h" (<Name> the schema declaring them): generate them with tamrix_protoc_cpp
#   into a folder named schemas, that folder and its parent on the include path.
macro(tamrix_rpc_server out_var)
  _tamrix_append_files(_tamrix_rpc_server ${out_var} ${ARGN})
endmacro()
function(_tamrix_rpc_server out_var schema)
  cmake_parse_arguments(A "" "SERVICE_ID;PARTS;SCHEMA_DIR;OUT_ROOT" "SERVICES" ${ARGN})
  if(NOT A_PARTS)
    set(A_PARTS 1)
  endif()
  if(NOT A_SCHEMA_DIR)
    set(A_SCHEMA_DIR ${API_SCHEMA_DIR})
  endif()
  get_filename_component(A_SCHEMA_DIR ${A_SCHEMA_DIR} ABSOLUTE)
  if(NOT A_OUT_ROOT)
    set(A_OUT_ROOT ${PROJECT_BINARY_DIR})
  endif()
  get_filename_component(A_OUT_ROOT ${A_OUT_ROOT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(params "server,parts=${A_PARTS}")
  if(A_SERVICE_ID)
    string(APPEND params ",service_id=${A_SERVICE_ID}")
  endif()
  set(dir ${A_OUT_ROOT}/api/server/services)
  _tamrix_rpc_outputs(outputs services ${dir} ServerRpc ${A_PARTS} ${schema} "${A_SERVICE_ID}"
                      ${A_SERVICES})
  file(MAKE_DIRECTORY ${dir})
  _tamrix_rpc_generate("${outputs}" "${services}" ServerRpc ${params} ${dir} ${A_SCHEMA_DIR}
                       ${schema} "server stub")
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

# tamrix_rpc_client(<out_var> <Schema> [SERVICE_ID n] [PARTS n] [REGISTER_EMPTY_CALLBACKS]
#                   [SCHEMA_DIR dir] [OUT_DIR dir] [SERVICES <Service>...])
#   Generates the clients of the services of schemas/<Schema>.proto into the current binary
#   folder, per service: <Service>Client.h, <Service>Client.cc and, with PARTS n > 1,
#   <Service>Client_part2.cc .. _part<n>.cc. Appends the files to <out_var>. Include a header as
#   "<folder relative to the source root>/<Service>Client.h". REGISTER_EMPTY_CALLBACKS: a
#   subscription with an empty user function registers a callback object that runs nothing.
#   SERVICES, SERVICE_ID and SCHEMA_DIR as for the server stub; OUT_DIR writes the files there
#   instead (one call per file, as for the server stub).
macro(tamrix_rpc_client out_var)
  _tamrix_append_files(_tamrix_rpc_client ${out_var} ${ARGN})
endmacro()
function(_tamrix_rpc_client out_var schema)
  cmake_parse_arguments(A "REGISTER_EMPTY_CALLBACKS" "SERVICE_ID;PARTS;SCHEMA_DIR;OUT_DIR"
                        "SERVICES" ${ARGN})
  if(NOT A_PARTS)
    set(A_PARTS 1)
  endif()
  if(NOT A_SCHEMA_DIR)
    set(A_SCHEMA_DIR ${API_SCHEMA_DIR})
  endif()
  get_filename_component(A_SCHEMA_DIR ${A_SCHEMA_DIR} ABSOLUTE)
  if(NOT A_OUT_DIR)
    set(A_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  get_filename_component(A_OUT_DIR ${A_OUT_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(params "client,parts=${A_PARTS}")
  if(A_SERVICE_ID)
    string(APPEND params ",service_id=${A_SERVICE_ID}")
  endif()
  if(A_REGISTER_EMPTY_CALLBACKS)
    string(APPEND params ",register_empty")
  endif()
  set(dir ${A_OUT_DIR})
  _tamrix_rpc_outputs(outputs services ${dir} Client ${A_PARTS} ${schema} "${A_SERVICE_ID}"
                      ${A_SERVICES})
  file(MAKE_DIRECTORY ${dir})
  _tamrix_rpc_generate("${outputs}" "${services}" Client ${params} ${dir} ${A_SCHEMA_DIR}
                       ${schema} client)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

cmake_policy(POP)
