# Every header compiles on its own: one translation unit per header that includes just that header, built
# outside the unity build (which lets a header lean on what the sources before it included). The headers of
# a folder are compiled with the include directories and definitions of the targets that folder defines.
# Target `header_check`, part of the default build; each folder's units form an object library `header_check_<n>`.

# The programs' paths that test programs define for their support headers, where the folder's targets do not.
set(_korvel_header_check_prelude "")
foreach(path_macro KORVEL_AGENT_BIN TARVO_FAKE_BRIDGE)
  string(APPEND _korvel_header_check_prelude "#ifndef ${path_macro}\n#define ${path_macro} \"\"\n#endif\n")
endforeach()

function(_korvel_header_check_dir dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _korvel_header_check_dir(${sub})
  endforeach()

  file(GLOB headers ${dir}/*.hpp ${dir}/*.h)
  if(NOT headers)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(owners "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$"
       AND NOT t MATCHES "^header_check")
      list(APPEND owners ${t})
    endif()
  endforeach()
  if(NOT owners)
    message(FATAL_ERROR "header check: ${dir} has headers but defines no target to compile them with")
  endif()

  get_property(n GLOBAL PROPERTY KORVEL_HEADER_CHECK_COUNT)
  math(EXPR n "${n} + 1")
  set_property(GLOBAL PROPERTY KORVEL_HEADER_CHECK_COUNT ${n})
  set(check header_check_${n})

  set(units "")
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${header})
    set(unit ${CMAKE_BINARY_DIR}/header-check/${rel}.cpp)
    set(text "${_korvel_header_check_prelude}#include \"${header}\"\n")
    if(EXISTS ${unit})
      file(READ ${unit} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${unit} "${text}")
    endif()
    list(APPEND units ${unit})
  endforeach()

  add_library(${check} OBJECT EXCLUDE_FROM_ALL ${units})
  set_target_properties(${check} PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE ON)
  foreach(t ${owners})
    target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>)
  endforeach()
  # No code is wanted, only the compiler's verdict; the sanitizers' instrumentation would only add time.
  target_compile_options(${check} PRIVATE -fno-sanitize=all)
  add_dependencies(header_check ${check})
endfunction()

function(korvel_header_check)
  add_custom_target(header_check ALL)
  set_property(GLOBAL PROPERTY KORVEL_HEADER_CHECK_COUNT 0)
  _korvel_header_check_dir(${CMAKE_SOURCE_DIR})
endfunction()
