# Turns a binary file into a C++ source file holding its bytes.
#
# As a build step:   lirra_embed_binary(TARGET <lib> INPUT <file> OUTPUT <cpp>
#                                       SYMBOL <name> SIZE_SYMBOL <name>
#                                       NAMESPACE <ns> HEADER <include>)
# As a script:       cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -DSIZE_SYMBOL=...
#                          -DNAMESPACE=... -DHEADER=... -P embed.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" _hex HEX)
  file(SIZE "${INPUT}" _size)
  # 32 bytes per line, each byte as 0xNN.
  string(REGEX REPLACE "(................................................................)" "\\1\n" _hex "${_hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _hex "${_hex}")
  get_filename_component(_name "${INPUT}" NAME)
  set(_text "// Generated from ${_name} by embed.cmake. Do not edit.\n")
  string(APPEND _text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n")
  string(APPEND _text "alignas(16) const unsigned char ${SYMBOL}[] = {\n${_hex}\n};\n")
  string(APPEND _text "const size_t ${SIZE_SYMBOL} = ${_size};\n}  // namespace ${NAMESPACE}\n")
  # Write beside the target and rename, so a stopped build never leaves half a file.
  file(WRITE "${OUTPUT}.tmp" "${_text}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(_lirra_embed_script "${CMAKE_CURRENT_LIST_FILE}")

function(lirra_embed_binary)
  cmake_parse_arguments(ARG "" "TARGET;INPUT;OUTPUT;SYMBOL;SIZE_SYMBOL;NAMESPACE;HEADER" "" ${ARGN})
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DOUTPUT=${ARG_OUTPUT}
            -DSYMBOL=${ARG_SYMBOL} -DSIZE_SYMBOL=${ARG_SIZE_SYMBOL}
            -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${ARG_HEADER}
            -P "${_lirra_embed_script}"
    DEPENDS "${ARG_INPUT}" "${_lirra_embed_script}"
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${ARG_OUTPUT}")
endfunction()
