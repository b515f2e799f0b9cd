# Runs one case of the generator rules (cmake/TamrixRpc.cmake) as a user's project would: copies
# the project <CASE> (a folder beside this file) and the schemas of tests/generated into <WORK>,
# configures the copy with the generator <GENERATOR>, builds it and checks the outcome (EXPECT):
#   ok                 configure and build succeed
#   configure:<regex>  configure fails with a message matching <regex>
#   build:<regex>      configure succeeds, the build fails with a message matching <regex>
# EDIT "<file>|<from>|<to>" first builds the project (it must succeed), then replaces <from> by
# <to> in the copied <file> (relative to WORK: schemas/Plant.proto, <CASE>/...) and checks
# EXPECT on the rebuild.
# Also: RULES, PLUGIN, PROTOC, PROTO_INCLUDE, API_SCHEMAS, GEN_SCHEMAS (folders and programs).
# EMBED <source tree>: the case embeds that tree (add_subdirectory) and is given nothing else.
# QUIET <regex>: once the build succeeded, a build with nothing changed must print no line matching
# <regex> (it reruns no generator).
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(COPY ${GEN_SCHEMAS}/ DESTINATION ${WORK}/schemas FILES_MATCHING PATTERN "*.proto")
file(COPY ${CMAKE_CURRENT_LIST_DIR}/${CASE} ${CMAKE_CURRENT_LIST_DIR}/Project.cmake
     ${CMAKE_CURRENT_LIST_DIR}/Generated.cmake ${CMAKE_CURRENT_LIST_DIR}/Check.cmake
     DESTINATION ${WORK})
set(build ${WORK}/build)
# Every core: the Unix Makefiles generator builds one job at a time otherwise.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  message(STATUS "${step}: exit ${rc}")
endfunction()

function(expect step rc out)
  string(FIND "${EXPECT}" ":" colon)
  if(colon EQUAL -1)
    set(want_step build)
    set(regex "")
    set(want_ok ON)
  else()
    string(SUBSTRING "${EXPECT}" 0 ${colon} want_step)
    math(EXPR from "${colon} + 1")
    string(SUBSTRING "${EXPECT}" ${from} -1 regex)
    set(want_ok OFF)
  endif()
  if(want_ok)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${step} failed, expected success:\n${out}")
    endif()
    return()
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")  # CMake wraps its messages
  if(step STREQUAL want_step)
    if(rc EQUAL 0)
      message(FATAL_ERROR "${step} succeeded, expected it to fail with '${regex}':\n${out}")
    endif()
    if(NOT out MATCHES "${regex}")
      message(FATAL_ERROR "${step} failed without '${regex}':\n${out}")
    endif()
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "${step} failed, expected ${want_step} to fail with '${regex}':\n${out}")
  endif()
endfunction()

if(EMBED)
  set(args -DTAMRIX_SOURCE=${EMBED})
else()
  set(args -DTAMRIX_RULES=${RULES} -DTAMRIX_PLUGIN=${PLUGIN} -DProtobuf_PROTOC_EXECUTABLE=${PROTOC}
      -DProtobuf_INCLUDE_DIRS=${PROTO_INCLUDE} -DAPI_SCHEMA_DIR=${API_SCHEMAS}
      -DSCHEMAS=${WORK}/schemas)
endif()
run(configure ${CMAKE_COMMAND} -S ${WORK}/${CASE} -B ${build} -G ${GENERATOR} ${args})
expect(configure "${rc}" "${out}")
if(NOT rc EQUAL 0)
  return()
endif()
if(EDIT)
  run(build ${CMAKE_COMMAND} --build ${build} --parallel ${cores})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "first build failed:\n${out}")
  endif()
  string(REPLACE "|" ";" edit "${EDIT}")
  list(GET edit 0 file)
  list(GET edit 1 from)
  list(GET edit 2 to)
  file(READ "${WORK}/${file}" text)
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${WORK}/${file}" "${text}")
endif()
run(build ${CMAKE_COMMAND} --build ${build} --parallel ${cores})
expect(build "${rc}" "${out}")
if(QUIET AND rc EQUAL 0)
  run(rebuild ${CMAKE_COMMAND} --build ${build} --parallel ${cores})
  if(NOT rc EQUAL 0 OR out MATCHES "${QUIET}")
    message(FATAL_ERROR "a build with nothing changed failed or matched '${QUIET}':\n${out}")
  endif()
endif()
