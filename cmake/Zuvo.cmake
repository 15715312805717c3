# Build helpers shared by every area.
#
# zuvo_area(NAME [SOURCES ...])
#   One static library per top-level area.  Sources are the area directory's
#   *.cc files (and any extra SOURCES); a trace-events file beside them is
#   turned into the group's generated event table.
# zuvo_link_areas(TARGET)
#   Links every area into TARGET whole-archive, so that start-up constructors
#   (type, trace-group, option-group registrations) are never dropped.

set_property(GLOBAL PROPERTY ZUVO_AREAS "")

macro(zuvo_add_subdirectories)
    foreach(dir ${ARGN})
        if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endmacro()

function(zuvo_area NAME)
    cmake_parse_arguments(ZA "" "" "SOURCES;GLOBS" ${ARGN})
    if(NOT ZA_GLOBS)
        set(ZA_GLOBS "*.cc")
    endif()
    set(globbed "")
    foreach(g ${ZA_GLOBS})
        file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${g})
        list(APPEND globbed ${found})
    endforeach()
    set(srcs ${globbed} ${ZA_SOURCES})
    # Trace events of this directory.
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/trace-events)
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
        zuvo_trace_group_name(group "${rel}")
        zuvo_trace_events(${group} ${CMAKE_CURRENT_SOURCE_DIR}/trace-events trace_src)
        list(APPEND srcs ${trace_src})
    endif()
    if(NOT srcs)
        # An area with nothing yet still exists as a target.
        set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
    endif()
    add_library(${NAME} STATIC ${srcs})
    zuvo_common_target(${NAME})
    set_property(GLOBAL APPEND PROPERTY ZUVO_AREAS ${NAME})
endfunction()

# Include paths and libraries every target of the project uses.
function(zuvo_common_target T)
    target_include_directories(${T} PUBLIC
        ${CMAKE_SOURCE_DIR}/include
        ${CMAKE_SOURCE_DIR}
        ${ZUVO_GENERATED_DIR})
    target_link_libraries(${T} PUBLIC PkgConfig::GLIB PkgConfig::PIXMAN Threads::Threads)
endfunction()

function(zuvo_link_areas T)
    get_property(areas GLOBAL PROPERTY ZUVO_AREAS)
    foreach(a ${areas})
        target_link_libraries(${T} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${a}>")
    endforeach()
    zuvo_common_target(${T})
    target_link_libraries(${T} PRIVATE ${CMAKE_DL_LIBS} m)
endfunction()

# "util" -> "util", "hw/core" -> "hw_core", "" -> "root"
function(zuvo_trace_group_name OUT rel)
    if(rel STREQUAL "" OR rel STREQUAL ".")
        set(${OUT} root PARENT_SCOPE)
    else()
        string(REPLACE "/" "_" g "${rel}")
        string(REPLACE "-" "_" g "${g}")
        set(${OUT} ${g} PARENT_SCOPE)
    endif()
endfunction()

# Generates trace/trace-GROUP.h and trace/trace-GROUP.cc from a trace-events file.
function(zuvo_trace_events GROUP FILE OUTSRC)
    set(h ${ZUVO_GENERATED_DIR}/trace/trace-${GROUP}.h)
    set(c ${ZUVO_GENERATED_DIR}/trace/trace-${GROUP}.cc)
    add_custom_command(
        OUTPUT ${h} ${c}
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/tracetool.py
                --group ${GROUP} --header ${h} --source ${c} ${FILE}
        DEPENDS ${FILE} ${CMAKE_SOURCE_DIR}/scripts/tracetool.py
        COMMENT "Generating trace events of group ${GROUP}")
    set(${OUTSRC} ${c} ${h} PARENT_SCOPE)
endfunction()

# zuvo_export_plugin_api(TARGET)
#   Exports exactly the plug-in interface's functions (plugins/exports.txt)
#   from TARGET, so that plug-ins loaded into it resolve their zuvo_plugin_*
#   references and nothing else of the program is visible to them.
function(zuvo_export_plugin_api T)
    set(table ${CMAKE_SOURCE_DIR}/plugins/exports.txt)
    set(list ${CMAKE_BINARY_DIR}/plugins/zuvo-plugin-exports.list)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
    file(STRINGS ${table} lines)
    set(body "{\n")
    foreach(l ${lines})
        string(STRIP "${l}" l)
        if(l STREQUAL "" OR l MATCHES "^#")
            continue()
        endif()
        string(APPEND body "    ${l};\n")
    endforeach()
    string(APPEND body "};\n")
    file(CONFIGURE OUTPUT ${list} CONTENT "${body}" @ONLY)
    target_link_options(${T} PRIVATE "LINKER:--dynamic-list=${list}")
    set_property(TARGET ${T} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
