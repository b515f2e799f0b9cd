# Turns the dependency file that protoc writes (--dependency_out) into one that make, Ninja and
# CMake read whatever the paths hold: protoc writes "<out> \<newline><out>: <in>\<newline> <in>"
# with the paths as they are, so a path with a space would read as two.
#   cmake -DIN=<protoc's file> -DOUT=<dependency file> -P TamrixDepfile.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${IN}" text)
string(FIND "${text}" ": " colon)
if(colon EQUAL -1)
  message(FATAL_ERROR "${IN}: no dependency list")
endif()
string(SUBSTRING "${text}" 0 ${colon} outputs)
math(EXPR from "${colon} + 2")
string(SUBSTRING "${text}" ${from} -1 inputs)
# One path per line (protoc separates the outputs by " \<newline>", the inputs by
# "\<newline> "), then each escaped as make escapes it.
string(REPLACE " \\\n" "\n" outputs "${outputs}")
string(REPLACE "\\\n " "\n" inputs "${inputs}")
string(REGEX REPLACE "\n+$" "" inputs "${inputs}")
foreach(part outputs inputs)
  string(REPLACE " " "\\ " ${part} "${${part}}")
  string(REPLACE "#" "\\#" ${part} "${${part}}")
  string(REPLACE "$" "$$" ${part} "${${part}}")
  string(REPLACE "\n" " \\\n  " ${part} "${${part}}")
endforeach()
file(WRITE "${OUT}" "${outputs}: \\\n  ${inputs}\n")
