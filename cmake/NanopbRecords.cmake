# nanopb records generated from .proto schemas at build time.
#
# morvi_nanopb_records(<target> <schema.proto>
#   [OPTIONS <file.options>]   generator options (sizes, allocation, package)
#   [EXTENSION <ext>]          the outputs' extension instead of .pb, and
#   [DESTINATION <folder>])    their folder instead of the schema's, for a
#                              second generation of the same schema
#
# Runs the nanopb generator on the schema (a path relative to the calling
# folder) and adds the generated source to the target. The outputs land in
# the build tree, in generated/<target>/<the schema's folder from the
# repository root> (or generated/<target>/<folder>), a folder the target
# gives its users, so a source includes them by that path, as it does any
# header:
#   #include "measurement/store/proto/measurement_upload.pb.h"
# The schema and the options file are dependencies of the outputs: editing
# either regenerates the records.
#
# The generator must be the release of the nanopb runtime the build links:
# the configuration stops otherwise (generated records name the descriptor
# format of their release, and a runtime of another one misreads them).
find_package(nanopb REQUIRED)
find_program(MORVI_NANOPB_GENERATOR NAMES nanopb_generator.py nanopb_generator REQUIRED)
execute_process(COMMAND ${MORVI_NANOPB_GENERATOR} --version
                OUTPUT_VARIABLE _morvi_nanopb_generator_version
                ERROR_VARIABLE _morvi_nanopb_generator_error
                RESULT_VARIABLE _morvi_nanopb_generator_result
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _morvi_nanopb_generator_result EQUAL 0)
  message(FATAL_ERROR "${MORVI_NANOPB_GENERATOR} does not run: ${_morvi_nanopb_generator_error}"
                      " (it needs Python 3 with the protobuf module and protoc: scripts/setup)")
endif()
if(NOT _morvi_nanopb_generator_version STREQUAL "nanopb-${nanopb_VERSION}")
  message(FATAL_ERROR "The nanopb generator (${_morvi_nanopb_generator_version}) is not the "
                      "release of the nanopb runtime (${nanopb_VERSION})")
endif()

function(morvi_nanopb_records target schema)
  cmake_parse_arguments(ARG "" "OPTIONS;EXTENSION;DESTINATION" "" ${ARGN})
  get_filename_component(schema_path ${schema} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(schema_dir ${schema_path} DIRECTORY)
  get_filename_component(schema_name ${schema_path} NAME_WE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${schema_dir})
  if(ARG_DESTINATION)
    set(rel ${ARG_DESTINATION})
  endif()
  set(out_dir ${CMAKE_BINARY_DIR}/generated/${target}/${rel})
  set(ext .pb)
  if(ARG_EXTENSION)
    set(ext ${ARG_EXTENSION})
  endif()
  set(args -q -e ${ext} -I ${schema_dir} -D ${out_dir})
  set(depends ${schema_path})
  if(ARG_OPTIONS)
    get_filename_component(options_path ${ARG_OPTIONS} ABSOLUTE
                           BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND args -f ${options_path} --error-on-unmatched)
    list(APPEND depends ${options_path})
  endif()
  set(outputs ${out_dir}/${schema_name}${ext}.c ${out_dir}/${schema_name}${ext}.h)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${MORVI_NANOPB_GENERATOR} ${args} ${schema_path}
    DEPENDS ${depends}
    COMMENT "Generating nanopb records ${rel}/${schema_name}${ext}.h"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated/${target})
  target_link_libraries(${target} PUBLIC nanopb::protobuf-nanopb-static)
endfunction()
