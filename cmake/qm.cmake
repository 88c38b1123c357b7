# qm_library(NAME qm_base SOURCES ... DEPS ...): one static library per package.
function(qm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# qm_test(NAME test_base LABEL unit [concurrency] SOURCES ... DEPS ...): one GoogleTest binary, each case a
# CTest test. Labels: unit, integration, e2e; "concurrency" also runs it under ThreadSanitizer. The labels
# are joined into one ("unit_concurrency"): discovered tests take a single label, and `ctest -L` matches
# a regular expression, so `-L unit` and `-L concurrency` both select it.
function(qm_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  list(JOIN A_LABEL "_" labels)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${A_NAME}
    PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
