# The layers of the program, one static library each. A layer names the
# layers it uses; it links exactly those, and a build step checks that its
# files include headers of no other project layer, so that an include that
# reaches the wrong way fails `cmake --build` itself.
#
#   quietlark_layer(NAME
#     SOURCES a.cpp ...        the layer's translation units
#     HEADERS a.h ...          its headers (checked as well)
#     USES other ...           layers it may include and links publicly
#     LINK lib ...             outside libraries, linked publicly
#     PRIVATE_LINK lib ...     outside libraries, linked privately
#     [SERVER_HEADERS])        may include toolkit and sound-server headers
#
# Programs are checked the same way with quietlark_program_layers(), which
# quietlark_program() calls.

set(QUIETLARK_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake)
# System headers that only backends and the window layer may include: the
# rest of the program reaches the toolkit and the sound servers through them.
# (SPA's headers all lie in spa/; a bare "spa" prefix would take <spawn.h>.)
set(QUIETLARK_SERVER_HEADER_REGEX
    "^(gtk|gdk|gdk-pixbuf|glib|gio|cairo|pango|X11|wayland-[a-z-]+|pulse|pipewire|spa)/|^(glib|gio|gtk|gdk|pipewire)[^/]*\\.h$")

function(_quietlark_relative_paths out)
  set(result "")
  foreach(file ${ARGN})
    get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    list(APPEND result ${rel})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_quietlark_record_layer name kind uses server_headers)
  _quietlark_relative_paths(files ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUIETLARK_LAYERS ${name})
  set_property(GLOBAL PROPERTY QUIETLARK_LAYER_KIND_${name} ${kind})
  set_property(GLOBAL PROPERTY QUIETLARK_LAYER_FILES_${name} ${files})
  set_property(GLOBAL PROPERTY QUIETLARK_LAYER_USES_${name} ${uses})
  set_property(GLOBAL PROPERTY QUIETLARK_LAYER_SERVER_${name} ${server_headers})
endfunction()

function(quietlark_layer name)
  cmake_parse_arguments(L "SERVER_HEADERS" "" "SOURCES;HEADERS;USES;LINK;PRIVATE_LINK" ${ARGN})
  set(target quietlark_${name})
  add_library(${target} STATIC ${L_SOURCES} ${L_HEADERS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC Threads::Threads)
  foreach(use ${L_USES})
    target_link_libraries(${target} PUBLIC quietlark_${use})
  endforeach()
  if(L_LINK)
    target_link_libraries(${target} PUBLIC ${L_LINK})
  endif()
  if(L_PRIVATE_LINK)
    target_link_libraries(${target} PRIVATE ${L_PRIVATE_LINK})
  endif()
  quietlark_warnings(${target})
  _quietlark_record_layer(${name} layer "${L_USES}" ${L_SERVER_HEADERS} ${L_SOURCES} ${L_HEADERS})
  set_property(GLOBAL PROPERTY QUIETLARK_LAYER_TARGET_${name} ${target})
endfunction()

# A program's own files, checked against the layers it links.
#   quietlark_program_layers(TARGET SOURCES a.cpp ... USES layer ... [SERVER_HEADERS])
function(quietlark_program_layers target)
  cmake_parse_arguments(P "SERVER_HEADERS" "" "SOURCES;USES" ${ARGN})
  set(name program_${target})
  string(REPLACE "-" "_" name ${name})
  foreach(use ${P_USES})
    target_link_libraries(${target} PRIVATE quietlark_${use})
  endforeach()
  _quietlark_record_layer(${name} program "${P_USES}" ${P_SERVER_HEADERS} ${P_SOURCES})
  set_property(GLOBAL PROPERTY QUIETLARK_LAYER_TARGET_${name} ${target})
endfunction()

# A program of the project: one main file, checked against the layers it
# uses like a layer of its own. Every program sits at the top of the build
# directory, whichever folder holds its source, because the scripts and the
# tests run it from there; INSTALL puts it in bin/.
#   quietlark_program(NAME MAIN USES layer ... [INSTALL] [SERVER_HEADERS])
function(quietlark_program name main)
  cmake_parse_arguments(P "INSTALL;SERVER_HEADERS" "" "USES" ${ARGN})
  add_executable(${name} ${main})
  set(server "")
  if(P_SERVER_HEADERS)
    set(server SERVER_HEADERS)
  endif()
  quietlark_program_layers(${name} SOURCES ${main} USES ${P_USES} ${server})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  quietlark_warnings(${name})
  if(P_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# Called once, after every layer and program is known: adds one check step
# per layer that its library or program depends on.
function(quietlark_check_layers)
  get_property(layers GLOBAL PROPERTY QUIETLARK_LAYERS)
  set(dir ${PROJECT_BINARY_DIR}/layer_checks)
  file(MAKE_DIRECTORY ${dir})
  foreach(name ${layers})
    get_property(files GLOBAL PROPERTY QUIETLARK_LAYER_FILES_${name})
    get_property(uses GLOBAL PROPERTY QUIETLARK_LAYER_USES_${name})
    get_property(server GLOBAL PROPERTY QUIETLARK_LAYER_SERVER_${name})
    get_property(target GLOBAL PROPERTY QUIETLARK_LAYER_TARGET_${name})
    set(allowed ${files})
    foreach(use ${uses})
      get_property(kind GLOBAL PROPERTY QUIETLARK_LAYER_KIND_${use})
      if(NOT kind STREQUAL "layer")
        message(FATAL_ERROR "layer ${name} uses ${use}, which is not a layer")
      endif()
      get_property(used_files GLOBAL PROPERTY QUIETLARK_LAYER_FILES_${use})
      list(APPEND allowed ${used_files})
    endforeach()
    # Every project header, so that the check can tell a header of another
    # layer from one that belongs to no layer at all.
    set(known "")
    foreach(other ${layers})
      get_property(other_files GLOBAL PROPERTY QUIETLARK_LAYER_FILES_${other})
      list(APPEND known ${other_files})
    endforeach()
    string(REPLACE ";" "\n" files_text "${files}")
    string(REPLACE ";" "\n" allowed_text "${allowed}")
    file(CONFIGURE OUTPUT ${dir}/${name}.files CONTENT "${files_text}\n")
    file(CONFIGURE OUTPUT ${dir}/${name}.allowed CONTENT "${allowed_text}\n")
    set(forbid "")
    if(NOT server)
      set(forbid "${QUIETLARK_SERVER_HEADER_REGEX}")
    endif()
    list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE abs_files)
    add_custom_command(
      OUTPUT ${dir}/${name}.checked
      COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DROOT=${PROJECT_SOURCE_DIR}
              -DFILES=${dir}/${name}.files -DALLOWED=${dir}/${name}.allowed
              "-DFORBID_SYSTEM=${forbid}" -DSTAMP=${dir}/${name}.checked
              -P ${QUIETLARK_LAYER_CHECK_SCRIPT}
      DEPENDS ${abs_files} ${dir}/${name}.files ${dir}/${name}.allowed ${QUIETLARK_LAYER_CHECK_SCRIPT}
      COMMENT "Checking the includes of ${name}"
      VERBATIM)
    add_custom_target(${name}_includes DEPENDS ${dir}/${name}.checked)
    add_dependencies(${target} ${name}_includes)
  endforeach()
endfunction()
