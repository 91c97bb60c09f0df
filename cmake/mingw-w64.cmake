# Cross-build for 64-bit Windows with mingw-w64 (POSIX thread model, so that
# std::thread and std::mutex work) and a static runtime: the executables run
# on a bare Windows or under Wine without extra DLLs.
#
#   cmake -S . -B build/windows/core -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DTARVI_CORE_ONLY=ON \
#         -DTARVI_WIN_DEPS=<prefix holding GoogleTest and nlohmann-json for the target>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVI_MINGW_TRIPLE}-windres)

# Libraries and packages come only from the target's own trees.
if(NOT TARVI_WIN_DEPS AND DEFINED ENV{TARVI_WIN_DEPS})
  set(TARVI_WIN_DEPS $ENV{TARVI_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${TARVI_MINGW_TRIPLE})
if(TARVI_WIN_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TARVI_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVI_WIN_DEPS)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
