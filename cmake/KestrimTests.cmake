# Test executables: one per kind and area, from every source in tests/<kind>/<area>/ (for the
# unit tests the area is a layer and its sources lie in the layer's folders below it). Each test
# case runs as its own CTest test (and so its own process and sandbox root), is named
# "<kind>.<Suite>.<Case>" and carries the label <area>: `ctest -L ipc` runs one area,
# `ctest -R '^unit\.'` one kind. DEPS are the libraries the executable links besides the test
# main; DISCOVER_FILTER leaves cases out of the CTest list (those registered on their own).
# TIMEOUT is each case's limit; LONG_CASES (a test filter) names cases that get LONG_TIMEOUT
# instead. The test process learns its limit (KESTRIM_TEST_LIMIT, tests/support/time_limit.h) and
# waits within it.
function(kestrim_test_area kind area)
  cmake_parse_arguments(T "" "TIMEOUT;DISCOVER_FILTER;LONG_CASES;LONG_TIMEOUT" "DEPS" ${ARGN})
  if(kind STREQUAL "unit")
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(target ${kind}_${area})
  add_executable(${target} ${srcs})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE kestrim_test_main ${T_DEPS})
  set(filter ${T_DISCOVER_FILTER})
  if(T_LONG_CASES)
    if(NOT filter)
      set(filter "-${T_LONG_CASES}")
    elseif(filter MATCHES "-")
      set(filter "${filter}:${T_LONG_CASES}")
    else()
      set(filter "${filter}-${T_LONG_CASES}")
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${kind}." TEST_FILTER ${T_LONG_CASES}
      PROPERTIES LABELS ${area} TIMEOUT ${T_LONG_TIMEOUT} ENVIRONMENT KESTRIM_TEST_LIMIT=${T_LONG_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
  if(filter)
    set(filter TEST_FILTER ${filter})
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${kind}." ${filter}
    PROPERTIES LABELS ${area} TIMEOUT ${T_TIMEOUT} ENVIRONMENT KESTRIM_TEST_LIMIT=${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Programs a test executable starts (found in build/bin), so that building that one test target
# alone builds them too.
function(kestrim_test_programs target)
  if(TARGET ${target})
    add_dependencies(${target} ${ARGN})
  endif()
endfunction()
