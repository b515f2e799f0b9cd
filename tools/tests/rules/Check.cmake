# Fails when the default that USE (Use.pb.cc) clears its field to differs from the first value of
# the enum in KIND (Kind.proto).
file(READ "${USE}" use)
file(READ "${KIND}" kind)
string(REGEX MATCH "_impl_\\.kind_ = ([0-9]+);" found "${use}")
set(generated ${CMAKE_MATCH_1})
string(REGEX MATCH "KIND_A = ([0-9]+)" found "${kind}")
if(NOT generated STREQUAL CMAKE_MATCH_1)
  message(FATAL_ERROR "Use.pb.cc gives kind the default ${generated}, Kind.proto ${CMAKE_MATCH_1}")
endif()
