# Managed roster, process ancestry, sessions and X displays, child
# notifications.
target_sources(tavrind_core PRIVATE
  src/ancestry.cpp
  src/exe_headers.cpp
  src/managed_guard.cpp
  src/runtime/log.cpp
  src/runtime/sessions.cpp
  src/runtime/notify.cpp)

# A process whose argument list reads as an X server's (tests only).
add_executable(tavrind_xorg_marker tests/xorg_marker.cpp)

tavrin_test(tavrind_probes_tests LABEL tavrind
  SOURCES
    tests/ancestry_roster_test.cpp
    tests/exe_headers_test.cpp
    tests/sessions_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_probes_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
target_compile_definitions(tavrind_probes_tests PRIVATE TAVRIN_XORG_MARKER="$<TARGET_FILE:tavrind_xorg_marker>")
add_dependencies(tavrind_probes_tests tavrind_xorg_marker)
