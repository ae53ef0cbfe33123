# Dependencies of a Windows cross build (see mingw-w64.cmake). The target has
# no packages of its own, so:
#  - SQLite is compiled from its amalgamation (VESK_SQLITE_AMALGAMATION_DIR,
#    unpacked by scripts/test-windows);
#  - the header-only nlohmann/json and CLI11 are used from the host's headers,
#    through an include directory that holds those headers alone (the host's
#    /usr/include on the include path would hide the MinGW C library);
#  - GoogleTest is built from the sources of Debian's googletest package.

set(VESK_SQLITE_AMALGAMATION_DIR "" CACHE PATH "Directory holding sqlite3.c and sqlite3.h")
set(VESK_HOST_INCLUDE_DIR /usr/include CACHE PATH "Host directory of the header-only libraries")
set(VESK_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")

# SQLite ---------------------------------------------------------------------
if(NOT EXISTS "${VESK_SQLITE_AMALGAMATION_DIR}/sqlite3.c"
   OR NOT EXISTS "${VESK_SQLITE_AMALGAMATION_DIR}/sqlite3.h")
  message(FATAL_ERROR "VESK_SQLITE_AMALGAMATION_DIR must name a directory with sqlite3.c and "
                      "sqlite3.h (scripts/test-windows unpacks one)")
endif()
enable_language(C)
add_library(vesk_sqlite3 STATIC "${VESK_SQLITE_AMALGAMATION_DIR}/sqlite3.c")
target_include_directories(vesk_sqlite3 SYSTEM PUBLIC "${VESK_SQLITE_AMALGAMATION_DIR}")
# Compiled with SQLite's own defaults, as a stock build.
add_library(SQLite::SQLite3 ALIAS vesk_sqlite3)
file(STRINGS "${VESK_SQLITE_AMALGAMATION_DIR}/sqlite3.h" _vesk_sqlite_version_line
     REGEX "^#define SQLITE_VERSION +\"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" SQLite3_VERSION "${_vesk_sqlite_version_line}")
message(STATUS "SQLite ${SQLite3_VERSION} from ${VESK_SQLITE_AMALGAMATION_DIR}")

# Header-only libraries --------------------------------------------------------
set(_vesk_host_headers "${CMAKE_BINARY_DIR}/host-headers")
set(_vesk_packages "${CMAKE_BINARY_DIR}/host-packages")

# Makes find_package(<package>) give <target>, an interface target over the
# host's <header_dir> with the version rules of the host's own package file.
function(vesk_header_only_package package target header_dir version_file)
  if(NOT EXISTS "${VESK_HOST_INCLUDE_DIR}/${header_dir}")
    return()
  endif()
  file(MAKE_DIRECTORY "${_vesk_host_headers}" "${_vesk_packages}/${package}")
  if(NOT EXISTS "${_vesk_host_headers}/${header_dir}")
    file(CREATE_LINK "${VESK_HOST_INCLUDE_DIR}/${header_dir}" "${_vesk_host_headers}/${header_dir}"
         SYMBOLIC)
  endif()
  file(WRITE "${_vesk_packages}/${package}/${package}Config.cmake"
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES\n"
       "    INTERFACE_INCLUDE_DIRECTORIES \"${_vesk_host_headers}\")\n"
       "endif()\n")
  if(EXISTS "${version_file}")
    file(WRITE "${_vesk_packages}/${package}/${package}ConfigVersion.cmake"
         "include(\"${version_file}\")\n")
  endif()
  set(${package}_DIR "${_vesk_packages}/${package}" CACHE PATH "" FORCE)
endfunction()

vesk_header_only_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann
  /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
vesk_header_only_package(CLI11 CLI11::CLI11 CLI
  /usr/share/cmake/CLI11/CLI11ConfigVersion.cmake)

# GoogleTest -------------------------------------------------------------------
if(VESK_BUILD_TESTS)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${VESK_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
endif()
