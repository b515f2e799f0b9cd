# Library and test helpers shared by every area.
#
# zaos_library(<name> SOURCES ... [PUBLIC deps] [PRIVATE deps])
#   Builds <name>_archive as a static library and exposes <name>, an interface target that links
#   the whole archive. Objects that register themselves from static constructors (node factories,
#   schema descriptors) therefore survive in every program, however little of them it names.
#   Always link <name>, never <name>_archive.
function(zaos_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name}_archive STATIC ${A_SOURCES})
  target_include_directories(${name}_archive PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name}_archive PUBLIC ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  zaos_warnings(${name}_archive)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_archive>")
endfunction()

# zaos_program(<target>...)
#   Programs of the project (examples, tools users run, benchmarks): each is linked with
#   zaos/os/ZoStandardDescriptors, so descriptors 0, 1 and 2 are open before anything in it runs
#   and nothing it opens takes their numbers.
function(zaos_program)
  foreach(target IN LISTS ARGN)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:zaos_standard_descriptors>)
  endforeach()
endfunction()

if(ZAOS_TSAN AND NOT TARGET zaos_tsan_tests)
  add_custom_target(zaos_tsan_tests)
endif()

# zaos_tests(<dir> LIBS ...)
#   One GoogleTest program per <dir>/*_test.cpp (named after the file), discovered by CTest.
#   The tests of the folders in ZAOS_TSAN_SUITES carry the label "threaded". Under
#   ThreadSanitizer (ZAOS_TSAN) only those are registered, and their programs make up the target
#   zaos_tsan_tests; the other programs remain targets, built only when asked for.
function(zaos_tests dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
  set(threaded OFF)
  if(folder IN_LIST ZAOS_TSAN_SUITES)
    set(threaded ON)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
    zaos_warnings(${exe})
    if(ZAOS_TSAN)
      target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan/PthreadClockLock.cpp)
    endif()
    if(threaded)
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300 LABELS threaded)
      if(ZAOS_TSAN)
        add_dependencies(zaos_tsan_tests ${exe})
      endif()
    elseif(NOT ZAOS_TSAN)
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

# zaos_c_shared_library(<name> SOURCES ... EXPORTS <function>... [INCLUDE <dir>])
#   Compiles the C sources once into <name>_objects (an OBJECT library, position-independent,
#   usable as an object module of its own) and links those objects into the shared library
#   lib<name>.so. The library's dynamic symbol table holds exactly the listed functions: hidden
#   visibility by default and a generated version script that makes every other symbol local.
#   <dir> is the public include folder of the library's headers.
function(zaos_c_shared_library name)
  cmake_parse_arguments(A "" "INCLUDE" "SOURCES;EXPORTS" ${ARGN})
  add_library(${name}_objects OBJECT ${A_SOURCES})
  set_target_properties(${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
                        C_VISIBILITY_PRESET hidden)
  target_include_directories(${name}_objects PUBLIC ${A_INCLUDE} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_objects PRIVATE _GNU_SOURCE)
  zaos_warnings(${name}_objects)

  list(JOIN A_EXPORTS "; " globals)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  file(WRITE ${script} "{\n  global: ${globals};\n  local: *;\n};\n")
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${A_INCLUDE})
  target_link_options(${name} PRIVATE "LINKER:--version-script=${script}")
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
endfunction()
