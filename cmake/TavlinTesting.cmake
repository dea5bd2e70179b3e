# tavlin_add_test(<area> SOURCES ... [LIBS ...] [LAUNCHER ...])
# One test executable per area; every test class in it runs with its own temporary HOME.
function(tavlin_add_test area)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LAUNCHER" ${ARGN})
  set(target test_${area})
  add_executable(${target} ${T_SOURCES})
  tavlin_moc_watch_sources(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE tavlin_test_support tavlin_ui Qt6::Test tavlin_warnings ${T_LIBS})
  add_test(NAME ${area} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${target}>)
  set_tests_properties(${area} PROPERTIES
    TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DBUS_SESSION_BUS_ADDRESS=disabled:;TAVLIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TAVLIN_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
