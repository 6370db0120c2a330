# Cross build for Windows x86-64 with the MinGW-w64 posix-threads toolchain.
# Libraries come from the prefix built by scripts/build-win-deps.sh (pass it as
# -DOVRY_WIN_DEPS=<prefix> or in the environment); tests run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OVRY_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${OVRY_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OVRY_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${OVRY_MINGW_HOST}-windres)

if(NOT OVRY_WIN_DEPS AND DEFINED ENV{OVRY_WIN_DEPS})
  set(OVRY_WIN_DEPS "$ENV{OVRY_WIN_DEPS}")
endif()
if(NOT OVRY_WIN_DEPS OR NOT EXISTS "${OVRY_WIN_DEPS}/.complete")
  message(FATAL_ERROR "OVRY_WIN_DEPS must name the prefix printed by scripts/build-win-deps.sh "
    "(got '${OVRY_WIN_DEPS}'); scripts/test-windows.sh does all of this.")
endif()
set(OVRY_WIN_DEPS "${OVRY_WIN_DEPS}" CACHE PATH "prefix of the static Windows dependencies")
set(OVRY_WIN_HEADERS "${OVRY_WIN_DEPS}/headers" CACHE PATH "folder with boost/ and fmt/ only")
# try_compile projects read this file again and need the prefix as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OVRY_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${OVRY_MINGW_HOST} ${OVRY_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the Windows prefix, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${OVRY_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# CTest runs every test .exe through Wine in a prefix private to this build.
get_filename_component(_ovry_src_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_ovry_src_root}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
