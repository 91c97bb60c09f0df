# Checks the desktop integration: the .desktop entry with
# desktop-file-validate, the AppStream metainfo with appstreamcli (no
# network), and, given a build dir, that `cmake --install` puts the program,
# the entry, the metainfo and the icons where a desktop looks for them.
# A tool that is not installed is skipped; with none to run the check is
# reported skipped (exit code 77).
# Usage: cmake -DSRC=<source dir> [-DBUILD=<build dir>] -P CheckDesktopFiles.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT SRC)
  message(FATAL_ERROR "SRC not set")
endif()
set(ran FALSE)
find_program(DFV desktop-file-validate)
if(DFV)
  execute_process(COMMAND ${DFV} ${SRC}/packaging/org.tarvi.Tarvi.desktop
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate:\n${out}")
  endif()
  set(ran TRUE)
endif()
find_program(ASCLI appstreamcli)
if(ASCLI)
  execute_process(COMMAND ${ASCLI} validate --no-net ${SRC}/packaging/org.tarvi.Tarvi.metainfo.xml
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "appstreamcli validate:\n${out}")
  endif()
  set(ran TRUE)
endif()
if(BUILD AND EXISTS ${BUILD}/tarvi)
  set(prefix ${BUILD}/install-check)
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install:\n${out}")
  endif()
  foreach(f bin/tarvi
            share/applications/org.tarvi.Tarvi.desktop
            share/metainfo/org.tarvi.Tarvi.metainfo.xml
            share/icons/hicolor/scalable/apps/org.tarvi.Tarvi.svg
            share/icons/hicolor/16x16/apps/org.tarvi.Tarvi.png
            share/icons/hicolor/48x48/apps/org.tarvi.Tarvi.png
            share/icons/hicolor/256x256/apps/org.tarvi.Tarvi.png)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "cmake --install did not install ${f}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${prefix})
  set(ran TRUE)
endif()
if(NOT ran)
  message(STATUS "Nothing to check: desktop-file-validate and appstreamcli are not installed")
  cmake_language(EXIT 77)
endif()
message(STATUS "Desktop files hold")
