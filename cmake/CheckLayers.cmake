# Checks which folder of src/ may include which: the port layer knows nothing
# above it, the window's areas know neither the window nor each other.
# Usage: cmake -DSRC=<src dir> -P CheckLayers.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT SRC)
  message(FATAL_ERROR "SRC not set")
endif()

# Header names (uFoo.h) found under a folder of src/.
function(headers_of folder out)
  file(GLOB_RECURSE hs RELATIVE ${SRC}/${folder} ${SRC}/${folder}/*.h)
  set(names "")
  foreach(h IN LISTS hs)
    get_filename_component(n ${h} NAME)
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Quoted includes of one file.
function(includes_of file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(names "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${l}")
    get_filename_component(n ${inc} NAME)
    list(APPEND names ${n})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

set(failures "")

# Files of folder may not include any header of the listed folders, nor the
# extra header names given.
function(forbid folder)
  cmake_parse_arguments(F "" "" "FOLDERS;HEADERS;ALLOW" ${ARGN})
  set(banned ${F_HEADERS})
  foreach(other IN LISTS F_FOLDERS)
    headers_of(${other} hs)
    list(APPEND banned ${hs})
  endforeach()
  if(F_ALLOW)
    list(REMOVE_ITEM banned ${F_ALLOW})
  endif()
  set(found "${failures}")
  file(GLOB_RECURSE files ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp)
  foreach(f IN LISTS files)
    get_filename_component(own ${f} NAME_WE)
    includes_of(${f} incs)
    foreach(inc IN LISTS incs)
      if(inc STREQUAL "${own}.h")
        continue()
      endif()
      if(inc IN_LIST banned)
        file(RELATIVE_PATH rel ${SRC} ${f})
        string(APPEND found "\n  ${rel} includes ${inc}")
      endif()
    endforeach()
  endforeach()
  set(failures "${found}" PARENT_SCOPE)
endfunction()

forbid(serial FOLDERS services demo terminal app curve i18n)
forbid(services FOLDERS demo terminal app curve)
forbid(demo FOLDERS terminal app curve)
forbid(curve FOLDERS terminal app demo)
# The areas know neither the window nor each other.
forbid(terminal FOLDERS app demo
       HEADERS uReceiveArea.h uSendArea.h uCommandPanel.h uLogPanel.h uFileSendPanel.h uScriptPanel.h)

if(failures)
  message(FATAL_ERROR "Layering broken:${failures}")
endif()
message(STATUS "Layering holds")
