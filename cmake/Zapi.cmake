# Management-schema code generation.
#
# zapi_generate(SCHEMA file [PREFIX p] [BUILTINS] SOURCES var [TARGET name])
#   Runs scripts/zapi-gen.py over a schema at build time, into
#   ${ZUVO_GENERATED_DIR}/zapi (and trace/ for the command trace groups), and
#   returns the generated files in VAR.  The set of files depends on the
#   schema (one group of files per module), so the generator lists them at
#   configure time and every schema file re-runs the configuration when it
#   changes.  TARGET names a custom target that finishes the generation.
#
# Generated headers are included from many areas; at the end of the
# configuration every other target is made to wait for the generation.

set(ZAPI_GEN ${CMAKE_SOURCE_DIR}/scripts/zapi-gen.py)
file(GLOB ZAPI_GEN_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/zapi/*.py)
list(APPEND ZAPI_GEN_SCRIPTS ${ZAPI_GEN} ${CMAKE_SOURCE_DIR}/scripts/tracetool.py)

function(zapi_generate)
    cmake_parse_arguments(ZG "BUILTINS" "SCHEMA;PREFIX;SOURCES;TARGET" "" ${ARGN})
    set(args -o ${ZUVO_GENERATED_DIR})
    if(ZG_PREFIX)
        list(APPEND args --prefix ${ZG_PREFIX})
    endif()
    if(ZG_BUILTINS)
        list(APPEND args --builtins)
    endif()
    execute_process(
        COMMAND ${Python3_EXECUTABLE} ${ZAPI_GEN} ${args} --list-outputs ${ZG_SCHEMA}
        OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "zapi-gen failed on ${ZG_SCHEMA}:\n${err}")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    set(outputs "")
    set(inputs "")
    foreach(l ${lines})
        if(l MATCHES "^OUTPUT (.*)$")
            list(APPEND outputs ${CMAKE_MATCH_1})
        elseif(l MATCHES "^INPUT (.*)$")
            list(APPEND inputs ${CMAKE_MATCH_1})
        endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs} ${ZAPI_GEN_SCRIPTS})
    get_filename_component(stem ${ZG_SCHEMA} NAME_WE)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${ZG_PREFIX}${stem}.stamp)
    add_custom_command(
        OUTPUT ${stamp}
        BYPRODUCTS ${outputs}
        COMMAND ${Python3_EXECUTABLE} ${ZAPI_GEN} ${args} --stamp ${stamp} ${ZG_SCHEMA}
        DEPENDS ${inputs} ${ZAPI_GEN_SCRIPTS}
        COMMENT "Generating management-schema code from ${stem}")
    if(ZG_TARGET)
        add_custom_target(${ZG_TARGET} DEPENDS ${stamp})
    endif()
    set(${ZG_SOURCES} ${outputs} ${stamp} PARENT_SCOPE)
endfunction()

function(_zapi_collect_targets dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(s ${subdirs})
        _zapi_collect_targets(${s} sub)
        list(APPEND targets ${sub})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The generator's own tests: a small schema compiled into the zapi unit tests.
function(_zapi_test_schema)
    set(schema ${CMAKE_SOURCE_DIR}/tests/unit/zapi/schema/test-schema.json)
    if(NOT TARGET unit-zapi OR NOT EXISTS ${schema})
        return()
    endif()
    zapi_generate(SCHEMA ${schema} PREFIX test- SOURCES test_sources)
    add_library(zapi-test-schema STATIC ${test_sources})
    zuvo_common_target(zapi-test-schema)
    add_dependencies(zapi-test-schema zapi_generated)
    target_link_libraries(unit-zapi PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zapi-test-schema>")
    add_test(NAME zapi-gen-naming-and-checks
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/unit/zapi/zapi_gen_test.py)
    set_tests_properties(zapi-gen-naming-and-checks PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

function(_zapi_finish)
    if(NOT TARGET zapi_generated)
        return()
    endif()
    _zapi_test_schema()
    _zapi_collect_targets(${CMAKE_SOURCE_DIR} all)
    foreach(t ${all})
        get_target_property(kind ${t} TYPE)
        if(t STREQUAL "zapi" OR t STREQUAL "zapi_generated")
            continue()
        endif()
        if(kind MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
            add_dependencies(${t} zapi_generated)
        endif()
    endforeach()
endfunction()

cmake_language(DEFER CALL _zapi_finish)
