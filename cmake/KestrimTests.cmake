# Test executables: one per area and kind, from every source in tests/<kind>/<area>/.
# Each test case runs as its own CTest test (and so its own process and sandbox root) and
# carries the labels <area> and <kind>, so `ctest -L ipc` or `ctest -L unit` runs a subset.
function(kestrim_test_area kind area)
  cmake_parse_arguments(T "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/*.cpp)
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
  # gtest_discover_tests flattens list-valued PROPERTIES (two labels would become a label and a
  # stray property), so the list-valued ones are set by a script run after the discovered list.
  gtest_discover_tests(${target} TEST_LIST ${target}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(WRITE ${props}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${area};${kind}\"\n"
    "    ENVIRONMENT \"KESTRIM_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KESTRIM_SOURCE_DIR=${CMAKE_SOURCE_DIR}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()
