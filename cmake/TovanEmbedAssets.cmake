include_guard(GLOBAL)

# tovan_embed_assets(TARGET <target> NAME <function> FOLDER <dir> FILES <file>...)
#
# Compiles the named files of a folder into <target> as an EmbeddedAssetTable returned by
# `tovan::<function>()`, declared in the generated header "embedded/<function>.h". Files are
# relative to the folder and become the paths "/<file>". The table is rebuilt when a file or
# the embed_assets program changes.
function(tovan_embed_assets)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;NAME;FOLDER" "FILES")
  if(NOT arg_TARGET OR NOT arg_NAME OR NOT arg_FOLDER OR NOT arg_FILES)
    message(FATAL_ERROR "tovan_embed_assets needs TARGET, NAME, FOLDER and FILES")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tovan_embed_assets: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  cmake_path(ABSOLUTE_PATH arg_FOLDER BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
    OUTPUT_VARIABLE folder)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(out_cpp ${out_dir}/${arg_NAME}.cpp)
  set(out_header ${out_dir}/${arg_NAME}.h)
  list(TRANSFORM arg_FILES PREPEND ${folder}/ OUTPUT_VARIABLE inputs)

  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(
    OUTPUT ${out_cpp} ${out_header}
    COMMAND embed_assets --name ${arg_NAME} --folder ${folder} --cpp ${out_cpp}
            --header ${out_header} ${arg_FILES}
    DEPENDS embed_assets ${inputs}
    COMMENT "Embedding ${arg_NAME} from ${arg_FOLDER}"
    VERBATIM)
  target_sources(${arg_TARGET} PRIVATE ${out_cpp} ${out_header})
  target_include_directories(${arg_TARGET} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
