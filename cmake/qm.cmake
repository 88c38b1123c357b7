# qm_library(NAME qm_base SOURCES ... DEPS ...): one static library per package.
function(qm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# qm_test(NAME test_base LABEL unit [concurrency] [TIMEOUT s] SOURCES ... DEPS ...): one
# GoogleTest binary, each case a CTest test. Labels: unit, integration, e2e; "concurrency" also runs it
# under ThreadSanitizer. The labels are joined into one ("unit_concurrency"): discovered tests take a single
# label, and `ctest -L` matches a regular expression, so `-L unit` and `-L concurrency` both select it.
#
# TIMEOUT (seconds, 120 by default) is the limit of each case in a plain build; QM_TEST_TIMEOUT_SCALE
# multiplies it, for the slower sanitizer builds. Every test program also gets tests/support/clean_env.cpp,
# which removes the proxy and endpoint variables before the tests run and points the release service at a
# closed loopback port.
set(QM_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time limit (e.g. 3 under sanitizers)")

function(qm_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT;LOCK" "LABEL;SOURCES;DEPS" ${ARGN})
  list(JOIN A_LABEL "_" labels)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${QM_TEST_TIMEOUT_SCALE}")
  if(NOT TARGET qm_test_env)
    if(WIN32)
      add_library(qm_test_env OBJECT ${CMAKE_SOURCE_DIR}/tests/support/clean_env_windows.cpp)
    else()
      add_library(qm_test_env OBJECT ${CMAKE_SOURCE_DIR}/tests/support/clean_env.cpp)
    endif()
  endif()
  add_executable(${A_NAME} ${A_SOURCES} $<TARGET_OBJECTS:qm_test_env>)
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(lock)
  if(A_LOCK)
    # Tests that take the same shared resource (a well-known name on the one session bus) never run together.
    set(lock RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${A_NAME}
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT} ${lock}
    ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 120)
endfunction()
