# Managed roster, what the daemon knows of a process, sessions and X displays, child
# notifications.
target_sources(tavrind_core PRIVATE
  src/proc/files.cpp
  src/proc/proc_root.cpp
  src/proc/cmdline.cpp
  src/proc/snapshot.cpp
  src/proc/facts.cpp
  src/proc/tree.cpp
  src/proc/exe_headers.cpp
  src/proc/exe_memory.cpp
  src/proc/path_lookup.cpp
  src/helpers/managed_guard.cpp
  src/policy/enforcer_runtime.cpp
  src/runtime/log.cpp
  src/runtime/sessions.cpp
  src/runtime/notify.cpp)

# A process whose argument list reads as an X server's (tests only), and a
# preloaded library that makes a child's process pass for one from a user
# namespace of its own (its symbols bound at load: it unmaps the program).
add_executable(tavrind_xorg_marker tests/xorg_marker.cpp)
# A child's process held at a program's exec or stopped in it (tests only).
add_executable(tavrind_test_held_exec tests/held_exec.c)
add_library(tavrind_test_xorg_guise MODULE tests/xorg_guise.c)
target_link_options(tavrind_test_xorg_guise PRIVATE -Wl,-z,now)

tavrin_test(tavrind_probes_tests LABEL tavrind
  SOURCES
    tests/ancestry_roster_test.cpp
    tests/exe_headers_test.cpp
    tests/exe_memory_test.cpp
    tests/off_thread_test.cpp
    tests/stalled_lookups_test.cpp
    tests/sessions_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_probes_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
target_compile_definitions(tavrind_probes_tests PRIVATE TAVRIN_XORG_MARKER="$<TARGET_FILE:tavrind_xorg_marker>"
  TAVRIND_TEST_XORG_GUISE="$<TARGET_FILE:tavrind_test_xorg_guise>"
  TAVRIND_TEST_HELD_EXEC="$<TARGET_FILE:tavrind_test_held_exec>")
add_dependencies(tavrind_probes_tests tavrind_xorg_marker tavrind_test_xorg_guise tavrind_test_held_exec)

# A file system whose server stops answering, for the tests of what a
# child's own file server can hold (tests only; needs libfuse3).
pkg_check_modules(TAVRIND_FUSE3 IMPORTED_TARGET fuse3)
if(TAVRIND_FUSE3_FOUND)
  add_executable(tavrind_test_stall_fs tests/stall_fs.c)
  target_link_libraries(tavrind_test_stall_fs PRIVATE PkgConfig::TAVRIND_FUSE3)
  add_dependencies(tavrind_probes_tests tavrind_test_stall_fs)
  target_compile_definitions(tavrind_probes_tests PRIVATE TAVRIND_TEST_STALL_FS="$<TARGET_FILE:tavrind_test_stall_fs>")
endif()
