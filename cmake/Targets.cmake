# The sources in and below a folder.
function(cairn_glob_sources result folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  set(${result} ${sources} PARENT_SCOPE)
endfunction()

# cairn_folder(<target> <folder> <type> [USES <target>...] [PRIVATE <library>...])
#
# Makes a library of a folder's sources. Headers are included by their path below src/, but a target sees only its own
# folder and those that it USES, each through a link in the build tree: a wrong arrow does not compile.
function(cairn_folder target folder type)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "USES;PRIVATE")
  cmake_path(ABSOLUTE_PATH folder NORMALIZE)
  string(REGEX REPLACE "/$" "" folder ${folder})
  cmake_path(RELATIVE_PATH folder BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/src OUTPUT_VARIABLE include_path)

  set(view ${PROJECT_BINARY_DIR}/include/${target})
  cmake_path(GET include_path PARENT_PATH parent)
  file(MAKE_DIRECTORY ${view}/${parent})
  file(CREATE_LINK ${folder} ${view}/${include_path} SYMBOLIC)

  cairn_glob_sources(sources ${folder})
  add_library(${target} ${type} ${sources} ${PROJECT_SOURCE_DIR}/cmake/Empty.cpp)
  target_include_directories(${target} PUBLIC ${view})
  target_link_libraries(${target} PUBLIC ${arg_USES} PRIVATE ${arg_PRIVATE})
endfunction()
