# wek_common: include root, warnings and sanitizer flags for every target of ours.
add_library(wek_common INTERFACE)
target_include_directories(wek_common INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_compile_options(wek_common INTERFACE -Wall -Wextra -Wpedantic)
target_link_libraries(wek_common INTERFACE Threads::Threads)

if(WEK_SANITIZE STREQUAL "address")
  # An undefined-behaviour report ends its process, so no test passes over one.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(WEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT WEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "WEK_SANITIZE must be address, thread or empty")
endif()

# The programs a user runs land in bin/, plug-ins in lib/ (where graph_host finds them); tests/ and
# bench/ send their own programs to folders of their own.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

# wek_add_gtest(NAME SOURCES ... LIBS ...): one test binary registered with CTest.
# Outside CI a test whose sources are not written yet is skipped with a warning, so
# work in progress elsewhere in the tree does not stop everyone's configure.
function(wek_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "${name}: missing source ${src}")
      endif()
      message(WARNING "${name}: skipped, missing source ${src}")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE wek_common ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET wek_test_pch)
    target_precompile_headers(${name} REUSE_FROM wek_test_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(env "WEK_BUILD_DIR=${PROJECT_BINARY_DIR};WEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(WEK_SANITIZE)
    # An embedded Python allocates with malloc, so LeakSanitizer sees the pointers it keeps.
    string(APPEND env ";PYTHONMALLOC=malloc")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${env}")
endfunction()

# wek_keep_libzmq_loaded(<target>): links a program that loads plug-ins with libzmq itself, so
# the library stays mapped when the last plug-in using it is unloaded (ThreadSanitizer's
# called_from_lib suppression ends a process in which its library is unloaded).
function(wek_keep_libzmq_loaded target)
  if(TARGET ${target})
    target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
    target_link_libraries(${target} PRIVATE libzmq)
  endif()
endfunction()

# Fuzz targets. In every build each target's entry point also links with a replay main, and
# CTest replays its corpus plus a bounded run of mutated corpus inputs (<name>_replay), so every
# compiler's CI run exercises the corpora. With -DWEK_FUZZ=ON (clang only: configure with
# CC=clang CXX=clang++ into a folder of its own) the whole tree is built with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage, and each target is also a libFuzzer
# program <name> (all of them: the target wek_fuzz_targets), which CTest runs for
# WEK_FUZZ_SECONDS; new inputs go to a folder in the build tree, the seeds stay untouched.
option(WEK_FUZZ "Build the libFuzzer targets (clang)" OFF)
set(WEK_FUZZ_SECONDS 30 CACHE STRING "How long CTest runs each libFuzzer target of a WEK_FUZZ tree (0: its corpus only)")
if(WEK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "WEK_FUZZ needs clang: configure with CC=clang CXX=clang++ into a build folder of its own")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_custom_target(wek_fuzz_targets)
endif()

# wek_add_fuzz(NAME SOURCES ... CORPUS dir [LIBS ...] [RANDOM n]): the fuzz entry point in
# SOURCES (LLVMFuzzerTestOneInput) over the seeds in CORPUS; RANDOM mutated inputs follow the
# corpus in the replay (default 10000: a few seconds at most).
function(wek_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;RANDOM" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RANDOM)
    set(F_RANDOM 10000)
  endif()
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/device/fuzz_replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE wek_common ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay --random ${F_RANDOM} ${F_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120 ENVIRONMENT "WEK_ENABLE_LOGGING=false")
  if(NOT WEK_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_quiet.cpp)
  target_link_libraries(${name} PRIVATE wek_common ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(wek_fuzz_targets ${name})
  if(WEK_FUZZ_SECONDS EQUAL 0)
    # The seeds alone, each given a minute even on a busy machine: a check that passes or fails
    # the same way every run.
    add_test(NAME ${name} COMMAND ${name} -runs=0 -timeout=60 -rss_limit_mb=2048
                                  -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${F_CORPUS})
  else()
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${WEK_FUZZ_SECONDS} -max_len=4096 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${CMAKE_CURRENT_BINARY_DIR}/${name}_work ${F_CORPUS})
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 0 ENVIRONMENT "WEK_ENABLE_LOGGING=false")
endfunction()

# wek_drop_old_program_copies(): older builds put the test, driver and benchmark programs into
# bin/ and their libraries into lib/ as well; the copies of those defined under this directory
# go, so bin/ lists only what a user runs and lib/ only the plug-ins and what they load. Call at
# the end of a directory's CMakeLists.txt.
function(wek_drop_old_program_copies)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        file(REMOVE ${PROJECT_BINARY_DIR}/bin/${target})
      elseif(type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
        file(REMOVE ${PROJECT_BINARY_DIR}/lib/lib${target}.so)
      endif()
    endforeach()
  endwhile()
endfunction()

# wek_gcc12_string_restrict(<source> ...): GCC 12 at -O2 warns -Wrestrict inside libstdc++ for
# `"literal" + std::string`, an overlap that cannot happen (fixed in GCC 13). Only these sources,
# only GCC 12, so that a real -Wrestrict elsewhere still shows.
function(wek_gcc12_string_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()
