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

# libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer, off by default:
# configure with -DWEK_FUZZ=ON (needs clang++), then ninja <name> && ctest -R <name>.
option(WEK_FUZZ "Build the libFuzzer targets (clang)" OFF)

# wek_add_fuzz(NAME SOURCES ... CORPUS dir [LIBS ...] [CLANG_ARGS ...] [DEPENDS ...]): in a
# clang tree an ordinary target; in another compiler's tree the sources are built with clang++
# directly (CLANG_ARGS: what LIBS would give, include folders and libraries). The test runs
# 30 s; new inputs go to a folder in the build tree, the seeds stay untouched.
function(wek_add_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;CLANG_ARGS;DEPENDS" ${ARGN})
  set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)
  set(exe ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE wek_common ${F_LIBS})
    target_compile_options(${name} PRIVATE ${flags})
    target_link_options(${name} PRIVATE ${flags})
  else()
    find_program(WEK_CLANGXX NAMES clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
    if(NOT WEK_CLANGXX)
      message(WARNING "WEK_FUZZ: clang++ not found, ${name} is not built")
      return()
    endif()
    add_custom_command(OUTPUT ${exe}
      COMMAND ${WEK_CLANGXX} -std=c++20 ${flags} -I${PROJECT_SOURCE_DIR} ${F_CLANG_ARGS} ${F_SOURCES} -o ${exe}
      DEPENDS ${F_SOURCES} ${F_DEPENDS}
      COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(${name} DEPENDS ${exe})
  endif()
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name}_work)
  add_test(NAME ${name}
    COMMAND ${exe} -max_total_time=30 -max_len=4096 -timeout=10
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${CMAKE_CURRENT_BINARY_DIR}/${name}_work ${F_CORPUS})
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
