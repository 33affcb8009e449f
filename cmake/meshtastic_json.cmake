# Build rules of the JSON mapping, beside the codec's (meshtastic_codec.cmake).

# zorvi_json_library(<target> CODEC <codec target> SCHEMA_DIR <dir> FILES <a.proto ...>
#                    [NAMESPACE <ns>] [UMBRELLA <folder>] [EXCEPTIONS <codec table>] [JSON_EXCEPTIONS <table>])
# Generates <stem>.json.hpp/.cpp per schema file, <stem>.json_schema.hpp with the field tables (for
# the sources that call the mapping's templates), and <UMBRELLA>/json.hpp and <UMBRELLA>/json_schema.hpp from
# the same schema as the codec target, into the build tree.
function(zorvi_json_library target)
  cmake_parse_arguments(C "" "CODEC;SCHEMA_DIR;NAMESPACE;UMBRELLA;EXCEPTIONS;JSON_EXCEPTIONS" "FILES" ${ARGN})
  zorvi_codegen_defaults()
  if(NOT C_JSON_EXCEPTIONS)
    set(C_JSON_EXCEPTIONS ${ZORVI_CODEGEN_DIR}/json_exceptions.tsv)
  endif()
  zorvi_schema_descriptor_set(${target} ${C_SCHEMA_DIR} ${C_FILES})
  set(gen_sources)
  set(gen_headers ${gen_dir}/${C_UMBRELLA}/json.hpp ${gen_dir}/${C_UMBRELLA}/json_schema.hpp)
  foreach(file IN LISTS C_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${file})
    list(APPEND gen_sources ${gen_dir}/${stem}.json.cpp)
    list(APPEND gen_headers ${gen_dir}/${stem}.json.hpp ${gen_dir}/${stem}.json_schema.hpp)
  endforeach()
  file(GLOB codegen_sources CONFIGURE_DEPENDS ${ZORVI_CODEGEN_DIR}/*.py ${ZORVI_CODEGEN_DIR}/zcodegen/*.py)
  add_custom_command(
    OUTPUT ${gen_sources} ${gen_headers}
    COMMAND ${MESHTASTIC_PYTHON} -B ${ZORVI_CODEGEN_DIR}/jsongen.py --descriptor-set ${descriptor_set}
            --exceptions ${C_EXCEPTIONS} --json-exceptions ${C_JSON_EXCEPTIONS} --out ${gen_dir}
            --namespace ${C_NAMESPACE} --umbrella ${C_UMBRELLA}
    DEPENDS ${descriptor_set} ${codegen_sources} ${C_EXCEPTIONS} ${C_JSON_EXCEPTIONS}
    COMMENT "Generating the JSON mapping of ${target}"
    VERBATIM)
  add_library(${target} STATIC ${gen_sources} ${gen_headers})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC ${C_CODEC} zorvi_meshtastic_json_runtime)
endfunction()
