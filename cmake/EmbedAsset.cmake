# Files of the source tree (the folder page's style sheet and script) built
# into the binary as byte arrays, so that the server needs nothing beside it
# at run time and the files stay ordinary CSS and JavaScript to edit.
#
# Included: defines qv_embed_asset(<target> <source file> <C++ name>), which
# adds a generated source defining `extern const std::string_view <name>` in
# namespace qv. Run with -P (INPUT, OUTPUT, NAME set): writes that source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  file(SIZE "${INPUT}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(([^,]*,){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${OUTPUT}.part"
       "// Generated from ${INPUT}; edit that file instead.\n"
       "#include <string_view>\n\nnamespace qv {\nnamespace {\n"
       "constexpr char k${NAME}Bytes[] = {\n    ${bytes}'\\0'};\n}  // namespace\n"
       "extern const std::string_view ${NAME};\n"
       "const std::string_view ${NAME}(k${NAME}Bytes, ${size});\n}  // namespace qv\n")
  file(RENAME "${OUTPUT}.part" "${OUTPUT}")
  return()
endif()

set(QV_EMBED_ASSET_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(qv_embed_asset target source name)
  get_filename_component(input ${source} ABSOLUTE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name} -P
            ${QV_EMBED_ASSET_SCRIPT}
    DEPENDS ${input} ${QV_EMBED_ASSET_SCRIPT}
    COMMENT "Embedding ${source}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
