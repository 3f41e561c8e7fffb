# brimo_embed(<target> <symbol> <input> [BROTLI])
# Adds to <target> a generated source that holds <input> as
# brimo::embedded::<symbol> / <symbol>_size (see tools/embed.cpp).
function(brimo_embed target symbol input)
  cmake_parse_arguments(E "BROTLI" "" "" ${ARGN})
  get_filename_component(abs_input ${input} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  set(flags)
  if(E_BROTLI)
    set(flags --brotli)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND brimo_embed ${abs_input} ${out} ${symbol} ${flags}
    DEPENDS brimo_embed ${abs_input}
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
