# Build rules shared by the program's codec and the test schemas.
find_program(PROTOC_PROGRAM protoc REQUIRED)
set(MESHTASTIC_PYTHON /usr/bin/python3 CACHE FILEPATH "Interpreter with Debian's python3-protobuf")
get_filename_component(ZORVI_CODEGEN_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/codegen ABSOLUTE)
set(ZORVI_CODEGEN_DIR ${ZORVI_CODEGEN_DIR} CACHE INTERNAL "tools/codegen")

# Defaults of the options every generator rule takes (C_NAMESPACE, C_UMBRELLA, C_EXCEPTIONS).
macro(zorvi_codegen_defaults)
  if(NOT C_NAMESPACE)
    set(C_NAMESPACE zorvi::meshtastic)
  endif()
  if(NOT C_UMBRELLA)
    set(C_UMBRELLA meshtastic)
  endif()
  if(NOT C_EXCEPTIONS)
    set(C_EXCEPTIONS ${ZORVI_CODEGEN_DIR}/exceptions.tsv)
  endif()
endmacro()

# zorvi_schema_descriptor_set(<target> <schema dir> <files...>): the rule that compiles the schema
# files of <target> into one descriptor set; sets gen_dir, descriptor_set and schema_paths in the
# caller's scope.
function(zorvi_schema_descriptor_set target schema_dir)
  set(files ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  set(descriptor_set ${gen_dir}/${target}.desc)
  list(TRANSFORM files PREPEND ${schema_dir}/ OUTPUT_VARIABLE schema_paths)
  add_custom_command(
    OUTPUT ${descriptor_set}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${PROTOC_PROGRAM} -I ${schema_dir} --include_imports --include_source_info
            --descriptor_set_out=${descriptor_set} ${files}
    DEPENDS ${schema_paths}
    WORKING_DIRECTORY ${schema_dir}
    COMMENT "Compiling the schema of ${target}"
    VERBATIM)
  set(gen_dir ${gen_dir} PARENT_SCOPE)
  set(descriptor_set ${descriptor_set} PARENT_SCOPE)
  set(schema_paths ${schema_paths} PARENT_SCOPE)
endfunction()

# zorvi_codec_library(<target> SCHEMA_DIR <dir> FILES <a.proto ...> [NAMESPACE <ns>] [UMBRELLA <folder>]
#                     [EXCEPTIONS <table>])
# Compiles the schema files (paths relative to SCHEMA_DIR) into a descriptor set and runs
# tools/codegen on it: a static library with one <stem>.codec.hpp/.cpp per file and
# <UMBRELLA>/codec.hpp including them all. Generated files stay in the build tree.
function(zorvi_codec_library target)
  cmake_parse_arguments(C "" "SCHEMA_DIR;NAMESPACE;UMBRELLA;EXCEPTIONS" "FILES" ${ARGN})
  zorvi_codegen_defaults()
  zorvi_schema_descriptor_set(${target} ${C_SCHEMA_DIR} ${C_FILES})

  set(gen_sources)
  set(gen_headers ${gen_dir}/${C_UMBRELLA}/codec.hpp ${gen_dir}/${C_UMBRELLA}/codec_rules.hpp
                  ${gen_dir}/${C_UMBRELLA}/visit.hpp)
  foreach(file IN LISTS C_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${file})
    list(APPEND gen_sources ${gen_dir}/${stem}.codec.cpp)
    list(APPEND gen_headers ${gen_dir}/${stem}.codec.hpp)
  endforeach()

  file(GLOB codegen_sources CONFIGURE_DEPENDS ${ZORVI_CODEGEN_DIR}/*.py ${ZORVI_CODEGEN_DIR}/zcodegen/*.py)
  add_custom_command(
    OUTPUT ${gen_sources} ${gen_headers}
    COMMAND ${MESHTASTIC_PYTHON} -B ${ZORVI_CODEGEN_DIR}/codegen.py --descriptor-set ${descriptor_set}
            --exceptions ${C_EXCEPTIONS} --out ${gen_dir} --namespace ${C_NAMESPACE} --umbrella ${C_UMBRELLA}
    DEPENDS ${descriptor_set} ${codegen_sources} ${C_EXCEPTIONS}
    COMMENT "Generating the codec of ${target}"
    VERBATIM)

  add_library(${target} STATIC ${gen_sources} ${gen_headers})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC zorvi_meshtastic_runtime)
endfunction()

# zorvi_pb_oracle(<target> SCHEMA_DIR <dir> FILES <a.proto ...>)
# libprotobuf's own classes for the same schema files (protoc --cpp_out): an independent codec for
# tests, the radio simulator and benchmarks. Never linked into the program.
function(zorvi_pb_oracle target)
  cmake_parse_arguments(O "" "SCHEMA_DIR" "FILES" ${ARGN})
  find_package(Protobuf REQUIRED)
  set(pb_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_pb)
  set(pb_sources)
  set(pb_headers)
  foreach(file IN LISTS O_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${file})
    list(APPEND pb_sources ${pb_dir}/${stem}.pb.cc)
    list(APPEND pb_headers ${pb_dir}/${stem}.pb.h)
  endforeach()
  list(TRANSFORM O_FILES PREPEND ${O_SCHEMA_DIR}/ OUTPUT_VARIABLE schema_paths)
  add_custom_command(
    OUTPUT ${pb_sources} ${pb_headers}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pb_dir}
    COMMAND ${PROTOC_PROGRAM} -I ${O_SCHEMA_DIR} --cpp_out=${pb_dir} ${O_FILES}
    DEPENDS ${schema_paths}
    WORKING_DIRECTORY ${O_SCHEMA_DIR}
    COMMENT "Compiling the schema of ${target} with protoc --cpp_out"
    VERBATIM)
  add_library(${target} STATIC ${pb_sources} ${pb_headers})
  target_include_directories(${target} SYSTEM PUBLIC ${pb_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  target_compile_options(${target} PRIVATE -w)
endfunction()
