# The daemon itself: the guardian transport adapter, start-up, the main loop
# and the tavrind program.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_paths.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_timing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_transport_facade.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_feeding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_status_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_guardian_worker.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime_run.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_transport tavrin_schedule tavrin_crypto)

add_executable(tavrind ${CMAKE_CURRENT_SOURCE_DIR}/bin/tavrind/main.cpp)
target_link_libraries(tavrind PRIVATE tavrind_core)

tavrin_test(tavrind_daemon_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/runtime_pieces_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/transport_facade_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/guardian_worker_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_loop_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_daemon_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/core/tavrin-spine/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
