# wek_common: include root, warnings and sanitizer flags for every target of ours.
add_library(wek_common INTERFACE)
target_include_directories(wek_common INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_compile_options(wek_common INTERFACE -Wall -Wextra -Wpedantic)
target_link_libraries(wek_common INTERFACE Threads::Threads)

if(WEK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(WEK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT WEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "WEK_SANITIZE must be address, thread or empty")
endif()

# Programs and plug-ins land in one folder so tests and graph_host find them.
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
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "WEK_BUILD_DIR=${PROJECT_BINARY_DIR};WEK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
