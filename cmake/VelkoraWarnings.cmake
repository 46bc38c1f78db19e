# velkora_warnings(<target>): the project's warning set for one target.
function(velkora_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic>)
endfunction()

# velkora_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest program registered with
# ctest, linked with the shared test helpers (tests/support); its tests carry the labels given
# (ctest -L).
function(velkora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velkora::test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests" VELKORA_TEST_CODE ON)
  velkora_warnings(${name})
  # The folders are compiled in as well: a list-valued ENVIRONMENT cannot pass
  # through gtest_discover_tests, so only the source folder travels that way.
  target_compile_definitions(${name} PRIVATE
    VELKORA_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VELKORA_TEST_STAGE_DIR="${VELKORA_STAGE_DIR}")
  set(labels "")
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VELKORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${labels})
endfunction()
