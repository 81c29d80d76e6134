# One library per architectural layer, built from every source below its folder, so that a
# new file needs no list edit. A layer without sources yet is an interface library.
#
# A layer's include path is a folder of the build tree that holds one link to the layer's own
# source folder (build/layer-include/base/base -> <source>/base); the folders of the layers it
# may use arrive through its link dependencies. So a header of a layer that is not among them
# is not found, and an include pointing upwards fails to compile. DEPS are the layers (and
# libraries) the layer and its users may include; PRIVATE_DEPS are linked and included by the
# layer alone (the analytics kit behind report).

# Makes build/layer-include/<name>/<rel_dir> a link to <source>/<rel_dir> and sets `out` to
# build/layer-include/<name>, the include folder that shows that source folder alone.
function(kestrim_include_root name rel_dir out)
  set(root ${CMAKE_BINARY_DIR}/layer-include/${name})
  get_filename_component(parent ${root}/${rel_dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${rel_dir} ${root}/${rel_dir} SYMBOLIC)
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# The include folder of a kit (or another library outside the layer table) that shows its own
# source folder `rel_dir` alone; `scope` is PUBLIC or PRIVATE.
function(kestrim_own_includes target scope rel_dir)
  kestrim_include_root(${target} ${rel_dir} root)
  target_include_directories(${target} ${scope} ${root})
endfunction()

function(kestrim_layer name dir)
  cmake_parse_arguments(L "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(pattern IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${dir})
  kestrim_include_root(${name} ${rel_dir} root)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${L_DEPS} ${L_PRIVATE_DEPS})
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(kestrim_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
