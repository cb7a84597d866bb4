# Cross-build for 64-bit Windows from Debian with mingw-w64 (posix threads), statically linked
# so that the programs run under wine or on Windows with no DLLs beside them.
#
# Header-only dependencies come from the same Debian packages as the native build, but
# /usr/include itself is never put on the include path: it would pull glibc's headers in front
# of mingw's. Instead a staging folder in the build tree holds links to just those packages.
# GoogleTest is built from Debian's sources (/usr/src/googletest), see the top-level file.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -fstack-protector-strong at link time pulls in libssp, which mingw needs for the hardening
# flags of vorn_harden().
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -fstack-protector-strong")

# Test programs (and gtest_discover_tests) run through wine.
find_program(VORN_WINE wine)
if(VORN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_WINE})
endif()

# The toolchain file is read again for every try_compile; stage once, in the main build tree.
get_property(_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _in_try_compile AND CMAKE_BINARY_DIR)
  set(_stage ${CMAKE_BINARY_DIR}/mingw-stage)
  file(MAKE_DIRECTORY ${_stage}/include ${_stage}/cmake)
  foreach(_entry IN ITEMS nlohmann asio asio.hpp)
    if(NOT EXISTS ${_stage}/include/${_entry})
      file(CREATE_LINK /usr/include/${_entry} ${_stage}/include/${_entry} SYMBOLIC)
    endif()
  endforeach()
  file(STRINGS /usr/include/nlohmann/detail/abi_macros.hpp _json_version
       REGEX "#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) [0-9]+")
  string(REGEX REPLACE "[^0-9;]*([0-9]+)[^;]*" "\\1" _json_version "${_json_version}")
  list(JOIN _json_version "." _json_version)
  file(WRITE ${_stage}/cmake/nlohmann_jsonConfig.cmake
"if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_stage}/include)
endif()
set(nlohmann_json_VERSION ${_json_version})
")
  file(WRITE ${_stage}/cmake/nlohmann_jsonConfigVersion.cmake
"set(PACKAGE_VERSION ${_json_version})
set(PACKAGE_VERSION_COMPATIBLE TRUE)
")
  set(nlohmann_json_DIR ${_stage}/cmake CACHE PATH "" FORCE)
  # Asio is found by its header alone; every target that uses it links vorn_common, whose
  # include path this staging folder is part of through nlohmann_json.
endif()
