# Writes OUT: the names, one C string a line, that the headers of the generated code (MacroProbe.cpp)
# and the compiler CXX under -std=gnu++17 define as macros and that a schema may spell: reserved
# names (a leading underscore) are left out, and so are macros that expand to their own name
# (stdin), since using those names changes nothing. The schemas of SCHEMAS are compiled by PROTOC
# into a scratch folder first, for the headers the probe includes.
# Run as: cmake -DCXX=.. -DPROTOC=.. -DPROTO_INCLUDE=.. -DSOURCE_DIR=.. -DSCHEMAS=.. -DPROBE=..
#               -DOUT=.. -P MacroNames.cmake
cmake_minimum_required(VERSION 3.25)
set(work ${OUT}.work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/schemas)
file(GLOB protos ${SCHEMAS}/*.proto)
execute_process(COMMAND ${PROTOC} --cpp_out=${work}/schemas -I ${SCHEMAS} -I ${PROTO_INCLUDE}
                        ${protos}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc: ${err}")
endif()
execute_process(COMMAND ${CXX} -std=gnu++17 -dM -E -I ${SOURCE_DIR} -I ${work} -I ${PROTO_INCLUDE}
                        ${PROBE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE defines ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CXX}: ${err}")
endif()
string(REGEX MATCHALL "#define [A-Za-z][A-Za-z0-9_]*[^\n]*" lines "${defines}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^#define ([A-Za-z0-9_]+)(\\(?)(.*)$" _ "${line}")
  set(name ${CMAKE_MATCH_1})
  string(STRIP "${CMAKE_MATCH_3}" body)
  if(NOT CMAKE_MATCH_2 AND body STREQUAL name)
    continue()
  endif()
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(TRANSFORM names REPLACE "(.+)" "\"\\1\",")
list(JOIN names "\n" text)
file(REMOVE_RECURSE ${work})
file(WRITE ${OUT} "${text}\n")
