# Checks the desktop integration: the .desktop entry with
# desktop-file-validate, the AppStream metainfo with appstreamcli (no
# network), and, given a build dir, that `cmake --install` puts the program,
# the entry, the metainfo, the icons and the licence where a desktop and
# Debian look for them. The metainfo and the package name the project's
# licence (LICENSE) and its newest release is the version of project().
# A tool that is not installed is skipped; with none to run the check is
# reported skipped (exit code 77).
# Usage: cmake -DSRC=<source dir> [-DBUILD=<build dir>] [-DVERSION=<x.y.z>] -P CheckDesktopFiles.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT SRC)
  message(FATAL_ERROR "SRC not set")
endif()
set(ran FALSE)

# The licence: the GPL version 3 text at the root, named the same way
# (GPL-3.0-or-later) by the metainfo and the package's copyright file.
file(STRINGS ${SRC}/LICENSE license_head LIMIT_COUNT 2)
if(NOT license_head MATCHES "GNU GENERAL PUBLIC LICENSE;.*Version 3, 29 June 2007")
  message(FATAL_ERROR "LICENSE is not the text of the GNU GPL version 3")
endif()
file(READ ${SRC}/packaging/org.tarvi.Tarvi.metainfo.xml metainfo)
if(NOT metainfo MATCHES "<project_license>GPL-3.0-or-later</project_license>")
  message(FATAL_ERROR "the metainfo does not name the licence GPL-3.0-or-later")
endif()
file(READ ${SRC}/packaging/copyright copyright)
if(NOT copyright MATCHES "\nLicense: GPL-3.0-or-later\n")
  message(FATAL_ERROR "packaging/copyright does not name the licence GPL-3.0-or-later")
endif()
if(VERSION)
  string(REGEX MATCH "<release version=\"([^\"]*)\"" newest "${metainfo}")
  if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    message(FATAL_ERROR "the metainfo's newest release is '${CMAKE_MATCH_1}', the project's version ${VERSION}")
  endif()
endif()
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
            share/icons/hicolor/256x256/apps/org.tarvi.Tarvi.png
            share/doc/tarvi/copyright)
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
