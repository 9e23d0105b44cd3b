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

# korvel_add_tests(<name> DIR <folder> LIBS <libs...>)
# One test program per folder; every gtest case becomes its own CTest test.
function(korvel_add_tests name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT KORVEL_TESTS)
    return()
  endif()
  korvel_test_sources(tests ${ARG_DIR})
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
