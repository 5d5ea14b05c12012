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
  # SOX_OPTS=-R: sox seeds its dither with a fixed number, so every sound a
  # test makes is the same on every run (see scripts/test.sh).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "LIRRA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp"
               ENVIRONMENT_MODIFICATION "SOX_OPTS=set:-R")
endfunction()

# A test of the real window: a pytest file run under its own Xvfb screen and
# session bus by the harness in app/shell/gtk/tests/harness (lirra_window.py).
#   lirra_add_window_test(NAME <ctest name> SCRIPT <path to test_*.py> [TIMEOUT <s>] [STEADY])
# Every such test has the label "window". STEADY adds the label "steady": the
# test has held in repeated runs on a busy machine, and scripts/test.sh runs
# it once, without the second try it gives the others.
# Only where the desktop application is built (call it `if(TARGET lirra)`).
set(LIRRA_WINDOW_HARNESS_DIR ${CMAKE_CURRENT_LIST_DIR}/../app/shell/gtk/tests/harness)
function(lirra_add_window_test)
  cmake_parse_arguments(ARG "STEADY" "NAME;SCRIPT;TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  cmake_path(ABSOLUTE_PATH ARG_SCRIPT NORMALIZE)
  cmake_path(ABSOLUTE_PATH LIRRA_WINDOW_HARNESS_DIR NORMALIZE OUTPUT_VARIABLE _harness)
  # A temporary folder of its own: pytest's shared one under /tmp is cleaned
  # by whichever pytest session starts next, also another build's. pytest
  # makes the folder but not its parent.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp)
  add_test(NAME ${ARG_NAME}
    COMMAND ${LIRRA_VENV_PYTHON} -m pytest -x -q -p no:cacheprovider
            --basetemp=${CMAKE_BINARY_DIR}/test-tmp/${ARG_NAME} ${ARG_SCRIPT})
  set(_labels window)
  if(ARG_STEADY)
    list(APPEND _labels steady)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${_labels}" PROCESSORS 2
    ENVIRONMENT "LIRRA_EXE=$<TARGET_FILE:lirra>;LIRRA_ARTEFACTS=${CMAKE_BINARY_DIR}/artefacts/${ARG_NAME};PYTHONPATH=${_harness}:${PROJECT_SOURCE_DIR}/tests/support;LIRRA_TOOLS_PYTHON=${LIRRA_VENV_PYTHON}")
endfunction()
