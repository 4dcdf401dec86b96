# The system-bus service: the raw sd-bus connection on a bus thread of its
# own, the interface and its five methods, the request-update signal pump
# and its event sink, and the program-approval file check.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

target_sources(tavrind_core PRIVATE
  src/exec_guard.cpp
  src/exec_allow.cpp
  src/dbus_service_channel.cpp
  src/dbus_service_bus.cpp
  src/dbus_service_caller.cpp
  src/dbus_service_interface.cpp
  src/dbus_service_signal_pump.cpp)
target_link_libraries(tavrind_core PUBLIC PkgConfig::LIBSYSTEMD)

tavrin_test(tavrind_bus_tests LABEL tavrind
  SOURCES
    tests/exec_guard_test.cpp
    tests/bus_methods_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_bus_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-spine/tests
  ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
