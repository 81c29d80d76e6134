# Embeds files into a target as program resources found by (type, id).
#   kestrim_embed_resources(TARGET RESOURCES "ZIPRES:102:/path/skin.zip" "CUSTOM:103:$<TARGET_FILE:x>")
# Each file is pulled in with .incbin through a generated assembler file; a generated C++ file
# registers the table with platform/resources. A "$<TARGET_FILE:x>" file is first copied to a
# fixed name in the build folder, so that the assembler file is rebuilt whenever x changes.
function(kestrim_embed_resources target)
  cmake_parse_arguments(R "" "" "RESOURCES" ${ARGN})
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S")
  set(cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp")
  set(asm_text "    .section .rodata\n")
  set(decls "")
  set(rows "")
  set(deps "")
  set(i 0)
  foreach(res IN LISTS R_RESOURCES)
    string(REGEX MATCH "^([^:]+):([0-9]+):(.+)$" _ "${res}")
    set(type ${CMAKE_MATCH_1})
    set(id ${CMAKE_MATCH_2})
    set(file ${CMAKE_MATCH_3})
    if(file MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
      set(producer ${CMAKE_MATCH_1})
      set(copy "${CMAKE_CURRENT_BINARY_DIR}/${target}_resource_${i}.bin")
      add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${producer}>" ${copy}
        DEPENDS ${producer}
        COMMENT "Copying ${producer} for the resources of ${target}")
      target_sources(${target} PRIVATE ${copy})
      set(file ${copy})
    endif()
    string(APPEND asm_text
      "    .balign 16\n    .global kestrim_res_${i}_begin\nkestrim_res_${i}_begin:\n"
      "    .incbin \"${file}\"\n    .global kestrim_res_${i}_end\nkestrim_res_${i}_end:\n    .byte 0\n")
    string(APPEND decls "extern \"C\" const unsigned char kestrim_res_${i}_begin[];\nextern \"C\" const unsigned char kestrim_res_${i}_end[];\n")
    string(APPEND rows "    {\"${type}\", ${id}, kestrim_res_${i}_begin, kestrim_res_${i}_end},\n")
    list(APPEND deps ${file})
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm_text "    .section .note.GNU-stack,\"\",@progbits\n")
  file(GENERATE OUTPUT ${asm} CONTENT "${asm_text}")
  file(GENERATE OUTPUT ${cpp} CONTENT
"#include \"platform/resources.h\"\n${decls}
namespace {
const platform::ResourceEntry kEntries[] = {
${rows}};
const bool kRegistered = platform::RegisterResources(kEntries, sizeof(kEntries) / sizeof(kEntries[0]));
}  // namespace
")
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${deps}")
  target_sources(${target} PRIVATE ${asm} ${cpp})
endfunction()
