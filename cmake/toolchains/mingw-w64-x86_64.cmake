# Cross-build for 64-bit Windows with Debian's mingw-w64 (GCC, posix thread model), the tests run
# under Wine. scripts/windows.sh prepares the dependencies and passes this file; by hand:
#   cmake -G Ninja -B build/windows/build \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# The libraries built for Windows (Boost.Thread/Chrono, JsonCpp, GoogleTest) are searched for in
# QEL_WINDOWS_DEPS (environment or cache variable; default build/windows/deps/prefix) and in the
# mingw-w64 system root, never among the build machine's own libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(QEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QEL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QEL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QEL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${QEL_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${QEL_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${QEL_MINGW_TRIPLE}-strip CACHE FILEPATH "")

# Where the Windows dependencies are. Try-compile projects read the toolchain file again; the
# environment carries the value there.
if(NOT QEL_WINDOWS_DEPS)
  if(DEFINED ENV{QEL_WINDOWS_DEPS} AND NOT "$ENV{QEL_WINDOWS_DEPS}" STREQUAL "")
    set(QEL_WINDOWS_DEPS "$ENV{QEL_WINDOWS_DEPS}")
  else()
    get_filename_component(QEL_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../../build/windows/deps/prefix" ABSOLUTE)
  endif()
endif()
set(ENV{QEL_WINDOWS_DEPS} "${QEL_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/${QEL_MINGW_TRIPLE} "${QEL_WINDOWS_DEPS}")
set(CMAKE_PREFIX_PATH "${QEL_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every module links the GCC runtime, libstdc++ and winpthread statically, so that it imports only
# system DLLs and runs from any folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The flags that make the modules reproducible, in one place of their own.
include(${CMAKE_CURRENT_LIST_DIR}/../QelReproducible.cmake)

# Test programs run under Wine: wine64 where Debian keeps it, else the wine launcher.
find_program(QEL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(NOT QEL_WINE64)
  find_program(QEL_WINE64 NAMES wine NO_CMAKE_FIND_ROOT_PATH)
endif()
if(QEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QEL_WINE64}")
endif()
