# Managed roster, process ancestry, sessions and X displays, child
# notifications.
target_sources(tavrind_core PRIVATE
  src/ancestry.cpp
  src/managed_guard.cpp)

tavrin_test(tavrind_probes_tests LABEL tavrind
  SOURCES
    tests/ancestry_roster_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_probes_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
