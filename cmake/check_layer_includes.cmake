# Build step of one layer (see Layers.cmake): fails when a file of the layer
# includes a project header outside the layer and the layers it uses, or a
# toolkit or sound-server header it may not use.
# Arguments: LAYER, ROOT, FILES (list file), ALLOWED (list file),
# FORBID_SYSTEM (regex, may be empty), STAMP.
file(STRINGS ${FILES} files)
file(STRINGS ${ALLOWED} allowed)
set(errors 0)
foreach(file ${files})
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(dir ${file} DIRECTORY)
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      list(FIND allowed ${header} found)
      if(found EQUAL -1)
        # Includes relative to the file's own folder are not the project's
        # style; resolve them anyway so that they cannot slip through.
        list(FIND allowed ${dir}/${header} found)
      endif()
      if(found EQUAL -1)
        message(SEND_ERROR "${file}: includes \"${header}\", which layer ${LAYER} may not use")
        math(EXPR errors "${errors} + 1")
      endif()
    elseif(FORBID_SYSTEM AND line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header ${CMAKE_MATCH_1})
      if(header MATCHES "${FORBID_SYSTEM}")
        message(SEND_ERROR "${file}: includes <${header}>, a toolkit or sound-server header")
        math(EXPR errors "${errors} + 1")
      endif()
    endif()
  endforeach()
endforeach()
if(errors GREATER 0)
  message(FATAL_ERROR "layer ${LAYER}: ${errors} include(s) reach outside its layers")
endif()
file(TOUCH ${STAMP})
