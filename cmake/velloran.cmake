# The shared precompiled headers: compiled once by a carrier target and
# reused by every library and test target, which all build with the same
# flags. Turned off with -DVELLORAN_PCH=OFF (fuzzers, odd compilers).
option(VELLORAN_PCH "Use precompiled headers" ON)
if(VELLORAN_PCH)
  add_library(velloran_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_include_directories(velloran_pch PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velloran_pch PUBLIC Boost::json fmt::fmt Threads::Threads)
  target_precompile_headers(velloran_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/velloran_pch.hpp)
endif()

# Unity builds: each library, test folder and the stand-in compile as a few
# units that each include several of the folder's .cpp files, so the heavy
# headers are read and their inline code compiled once per unit rather than
# once per file. The units are written here (not by CMake's UNITY_BUILD) with
# paths relative to the unit, so that two clones or worktrees produce the same
# unit files and ccache serves one from the other. File-local names must
# therefore be unique within a folder. -DVELLORAN_UNITY=OFF compiles file by
# file (quicker to rebuild after editing one file).
option(VELLORAN_UNITY "Compile each folder as a few unity units" ON)
set(VELLORAN_UNITY_FILES 6 CACHE STRING "Source files per unity unit")
# GCC warns when a class uses a type from an anonymous namespace of a header,
# which a .cpp file becomes once a unit includes it; each file's own types in
# its anonymous namespace are sound (the compiler does not warn for a main file).
if(VELLORAN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

# velloran_unity(<target> [FILES <n>]): replaces the target's .cpp sources by
# units of about <n> files each (contiguous, sizes balanced).
function(velloran_unity target)
  cmake_parse_arguments(ARG "" "FILES" "" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  set_property(TARGET ${target} PROPERTY VELLORAN_SOURCES ${sources})
  if(NOT VELLORAN_UNITY)
    return()
  endif()
  set(per_unit ${VELLORAN_UNITY_FILES})
  if(ARG_FILES)
    set(per_unit ${ARG_FILES})
  endif()
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  # units = ceil(count / per_unit); the files are spread evenly over them.
  math(EXPR units "(${count} + ${per_unit} - 1) / ${per_unit}")
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(dir ${binary_dir}/unity)
  set(unit_sources "")
  set(index 0)
  foreach(unit RANGE 1 ${units})
    math(EXPR end "(${count} * ${unit}) / ${units}")
    set(content "// Generated: one unity unit of ${target}.\n")
    while(index LESS end)
      list(GET sources ${index} source)
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      file(RELATIVE_PATH relative ${dir} ${source})
      string(APPEND content "#include \"${relative}\"\n")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR index "${index} + 1")
    endwhile()
    set(unit_file ${dir}/${target}_${unit}.cpp)
    file(CONFIGURE OUTPUT ${unit_file} CONTENT "${content}")
    list(APPEND unit_sources ${unit_file})
  endforeach()
  target_sources(${target} PRIVATE ${unit_sources})
  set_property(TARGET ${target} PROPERTY VELLORAN_SOURCES ${unit_sources})
endfunction()

function(velloran_use_pch target)
  if(VELLORAN_PCH)
    target_precompile_headers(${target} REUSE_FROM velloran_pch)
  endif()
endfunction()

function(velloran_use_test_pch target)
  if(VELLORAN_PCH)
    if(NOT TARGET velloran_test_pch)
      add_library(velloran_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
      target_include_directories(velloran_test_pch PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/cmake/pch)
      target_link_libraries(velloran_test_pch PUBLIC Boost::json fmt::fmt Threads::Threads GTest::gmock GTest::gtest)
      target_precompile_headers(velloran_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/velloran_test_pch.hpp)
    endif()
    target_precompile_headers(${target} REUSE_FROM velloran_test_pch)
  endif()
endfunction()

# velloran_library(<folder> DEPS <targets...> [UNITY_FILES <n>])
# One library per src/ folder, named velloran_<folder>, from every .cpp below it.
# UNITY_FILES sets the files per unity unit of this folder.
function(velloran_library folder)
  cmake_parse_arguments(ARG "" "UNITY_FILES" "DEPS" ${ARGN})
  string(REPLACE "/" "_" target "velloran_${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    velloran_use_pch(${target})
    velloran_unity(${target} FILES ${ARG_UNITY_FILES})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velloran_unit_tests(<folder> DEPS <targets...> [UNITY_FILES <n>])
# One GoogleTest executable per tests/unit/ folder, run as one ctest test.
# UNITY_FILES sets the files per unity unit of this folder.
function(velloran_unit_tests folder)
  cmake_parse_arguments(ARG "" "UNITY_FILES" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" target "unit_${folder}")
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  velloran_use_test_pch(${target})
  velloran_unity(${target} FILES ${ARG_UNITY_FILES})
  add_test(NAME ${target} COMMAND ${target})
endfunction()
