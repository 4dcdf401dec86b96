# Per-child files: the limits directory, the published state files, local
# time adjustments, the usage files, the version code, and the bus views the
# state files embed.
target_sources(tavrind_core PRIVATE
  src/policy/device_limits.cpp
  src/dbus_service/views.cpp
  src/policy/state_file.cpp
  src/policy/local_adjust.cpp
  src/runtime/usage_files.cpp
  src/version.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_ipc)

tavrin_test(tavrind_child_files_tests LABEL tavrind
  SOURCES
    tests/device_limits_test.cpp
    tests/views_test.cpp
    tests/state_file_test.cpp
    tests/local_adjust_test.cpp
    tests/usage_version_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_child_files_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
