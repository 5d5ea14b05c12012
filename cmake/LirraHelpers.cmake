# Warnings and conventions for our own targets.
function(lirra_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    # Source locations in diagnostics and crash reports are relative to the
    # source tree, never the build machine's paths.
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
  if(LIRRA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  set_target_properties(${target} PROPERTIES BUILD_RPATH "${LIRRA_ORT_DIR}/lib;\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN")
endfunction()

# A static library from every src/*.cpp beside the calling CMakeLists, with
# its include/ folder public. EXCLUDE names sources (below src/) that another
# target of the same folder builds.
function(lirra_library target)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(_skip IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/src/${_skip})
  endforeach()
  add_library(${target} STATIC ${_srcs})
  lirra_target_defaults(${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
endfunction()

# One test executable per library from every tests/*_test.cpp beside it.
function(lirra_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  lirra_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Helpers every library's tests share (tests/support).
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    LIRRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LIRRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    LIRRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    LIRRA_VENV_PYTHON="${LIRRA_VENV_PYTHON}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "LIRRA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
