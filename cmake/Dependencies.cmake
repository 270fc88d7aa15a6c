# All third-party packages are found once here; subsystems link the targets.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's interpreter")
set(Python_EXECUTABLE ${Python3_EXECUTABLE} CACHE FILEPATH "Debian's interpreter (nanobind's name)")
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(cppzmq CONFIG REQUIRED)          # targets: cppzmq, libzmq
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(Python3 COMPONENTS Interpreter Development.Embed)
# The Python node embeds Debian's interpreter through nanobind, which the set-up script
# pip-installs into the project's .venv.
find_package(Python COMPONENTS Interpreter Development.Module Development.Embed REQUIRED)
if(NOT nanobind_DIR AND EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/.venv/bin/python -m nanobind --cmake_dir
    OUTPUT_VARIABLE nanobind_cmake_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(nanobind_DIR ${nanobind_cmake_dir} CACHE PATH "nanobind's CMake directory")
endif()
find_package(nanobind CONFIG REQUIRED)

find_path(EDFLIB_INCLUDE_DIR edflib.h REQUIRED)
find_library(EDFLIB_LIBRARY NAMES edf REQUIRED)
if(NOT TARGET wek::edf)
  add_library(wek::edf UNKNOWN IMPORTED)
  set_target_properties(wek::edf PROPERTIES
    IMPORTED_LOCATION ${EDFLIB_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${EDFLIB_INCLUDE_DIR})
endif()

if(WEK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(WEK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
