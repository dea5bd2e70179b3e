# Runs the libFuzzer targets briefly as part of the test suite. They are their own clang project
# (built by scripts/fuzz into <build>/fuzz), so the entry runs alone: its build would otherwise
# compete with the timing of the other tests.
find_program(TAVLIN_FUZZ_CLANG clang++-14)
if(TAVLIN_FUZZ_CLANG)
  add_test(NAME fuzz_browser_link COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz)
  set_tests_properties(fuzz_browser_link PROPERTIES
    ENVIRONMENT "FUZZ_BUILD_DIR=${CMAKE_BINARY_DIR}/fuzz;FUZZ_SECONDS=10"
    RUN_SERIAL TRUE
    TIMEOUT 1800
    LABELS fuzz)
else()
  message(WARNING "clang++-14 not found: the fuzz targets are not part of the tests")
endif()
