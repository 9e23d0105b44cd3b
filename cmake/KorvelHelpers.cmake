# Library sources are the .cpp files of a folder; tests are the *_test.cpp beside them.
function(korvel_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(korvel_test_sources out dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# korvel_add_tests(<name> DIR <folder> LIBS <libs...> [MAIN <lib>] [ENVIRONMENT <VAR=value...>]
#                  [EXCLUDE <file names...>] [ONLY <file name>] [DEPENDS <targets...>])
# One test program per folder; every gtest case becomes its own CTest test. MAIN names a library that
# provides main() in place of gtest_main (the Qt tests start an application object there); ENVIRONMENT is
# added to every test's environment; EXCLUDE leaves test files to a program of their own, ONLY keeps just the
# test files whose name matches; DEPENDS names programs the tests start.
function(korvel_add_tests name)
  cmake_parse_arguments(ARG "" "DIR;MAIN;ONLY" "LIBS;ENVIRONMENT;EXCLUDE;DEPENDS" ${ARGN})
  if(NOT KORVEL_TESTS)
    return()
  endif()
  korvel_test_sources(tests ${ARG_DIR})
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER tests EXCLUDE REGEX "/${excluded}$")
  endforeach()
  if(ARG_ONLY)
    list(FILTER tests INCLUDE REGEX "/${ARG_ONLY}$")
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  if(ARG_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${ARG_MAIN} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${KORVEL_ASAN_ONLY})
  if(ARG_ENVIRONMENT)
    # The variables go through env(1) in front of the program: gtest_discover_tests would split a
    # list-valued ENVIRONMENT property and keep only its first entry.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
