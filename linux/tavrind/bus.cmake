# The system-bus service: the raw sd-bus connection on a bus thread of its
# own, the interface and its five methods, the request-update signal pump
# and its event sink, and the program-approval file check.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

target_sources(tavrind_core PRIVATE
  src/policy/exec_guard.cpp
  src/policy/exec_allow.cpp
  src/dbus_service/channel.cpp
  src/dbus_service/bus.cpp
  src/dbus_service/caller.cpp
  src/dbus_service/interface.cpp
  src/dbus_service/signal_pump.cpp)
target_link_libraries(tavrind_core PUBLIC PkgConfig::LIBSYSTEMD tavrin_ipc)

tavrin_test(tavrind_bus_tests LABEL tavrind
  SOURCES
    tests/exec_guard_test.cpp
    tests/bus_methods_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_bus_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-spine/tests
  ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# The helpers every test program and fixture shares: a program that ends with
# the test that started it, and a handle that kills what a test started.
set(TAVRIN_IPC_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/linux/tavrin-ipc/tests/support)

# The test program: the service over a real broker on a scratch system.
add_executable(tavrind-bus-harness tests/bus_harness.cpp)
target_link_libraries(tavrind-bus-harness PRIVATE tavrind_core GTest::gtest)
target_include_directories(tavrind-bus-harness PRIVATE
  ${CMAKE_SOURCE_DIR}/core/tavrin-spine/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests ${TAVRIN_IPC_TEST_SUPPORT})

# A client that times TimeLeft over its own connection, run as another uid,
# and one that floods TimeLeft from many connections of one account.
add_executable(tavrind-bus-timer tests/bus_timer.cpp)
target_link_libraries(tavrind-bus-timer PRIVATE PkgConfig::LIBSYSTEMD)
target_include_directories(tavrind-bus-timer PRIVATE ${TAVRIN_IPC_TEST_SUPPORT})
add_executable(tavrind-bus-load tests/bus_load.cpp)
target_link_libraries(tavrind-bus-load PRIVATE PkgConfig::LIBSYSTEMD)
target_include_directories(tavrind-bus-load PRIVATE ${TAVRIN_IPC_TEST_SUPPORT})

# Tests over a real bus: a private bus daemon started by a CTest fixture,
# one for each CTest run (under TAVRIND_BUS_RUNS, named after the run's
# process), so that two runs on one build tree never stop each other's bus;
# the harness and the clients (busctl, gdbus, run as other uids through
# setpriv) on it. The harness holds a fixed name, so these tests take turns.
set(TAVRIND_BUS_RUNS ${CMAKE_CURRENT_BINARY_DIR}/bus-fixture)
add_test(NAME tavrind_bus_fixture_start
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/bus_fixture.sh start-run ${TAVRIND_BUS_RUNS})
add_test(NAME tavrind_bus_fixture_stop
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/bus_fixture.sh stop-run ${TAVRIND_BUS_RUNS})
set_tests_properties(tavrind_bus_fixture_start PROPERTIES FIXTURES_SETUP tavrind_bus LABELS tavrind)
set_tests_properties(tavrind_bus_fixture_stop PROPERTIES FIXTURES_CLEANUP tavrind_bus LABELS tavrind)

add_executable(tavrind_bus_live_tests tests/bus_live_test.cpp)
target_link_libraries(tavrind_bus_live_tests PRIVATE tavrind_core GTest::gtest_main GTest::gmock Threads::Threads)
target_include_directories(tavrind_bus_live_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests ${TAVRIN_IPC_TEST_SUPPORT})
target_compile_definitions(tavrind_bus_live_tests PRIVATE
  TAVRIND_BUS_HARNESS="$<TARGET_FILE:tavrind-bus-harness>"
  TAVRIND_BUS_TIMER="$<TARGET_FILE:tavrind-bus-timer>"
  TAVRIND_BUS_LOAD="$<TARGET_FILE:tavrind-bus-load>"
  TAVRIND_BUS_FIXTURE="${CMAKE_CURRENT_SOURCE_DIR}/tests/bus_fixture.sh")
add_dependencies(tavrind_bus_live_tests tavrind-bus-harness tavrind-bus-timer tavrind-bus-load)
# The ones that hold another user's TimeLeft within 500 ms of the bus
# daemon's own GetId while the service is loaded run alone, so that the
# time is the service's and not the other tests'.
set(tavrind_bus_timed_tests
  "BusLive.SixtyFourSlowSubmissionsNeverDelayAnotherUsersTimeLeft:BusLive.LargeCandidatesAreHashedInBoundedMemory:BusLive.OneAccountsFloodOfQuickCallsNeverDelaysAnotherUsersTimeLeft")
gtest_discover_tests(tavrind_bus_live_tests DISCOVERY_TIMEOUT 60
  TEST_FILTER "-${tavrind_bus_timed_tests}"
  TEST_LIST tavrind_bus_live_untimed
  PROPERTIES
  LABELS tavrind
  FIXTURES_REQUIRED tavrind_bus
  RESOURCE_LOCK tavrind_bus_name
  ENVIRONMENT "TAVRIND_BUS_RUNS=${TAVRIND_BUS_RUNS}")
gtest_discover_tests(tavrind_bus_live_tests DISCOVERY_TIMEOUT 60
  TEST_FILTER "${tavrind_bus_timed_tests}"
  TEST_LIST tavrind_bus_live_timed
  PROPERTIES
  LABELS tavrind
  FIXTURES_REQUIRED tavrind_bus
  RESOURCE_LOCK tavrind_bus_name
  RUN_SERIAL TRUE
  ENVIRONMENT "TAVRIND_BUS_RUNS=${TAVRIND_BUS_RUNS}")

# The per-user programs' daemon client (tavrin-ipc) against this service: the
# harness on a private bus of each test's own, so no turns are needed.
tavrin_test(tavrin_ipc_service_tests LABEL tavrin_ipc
  SOURCES tests/ipc_client_live_test.cpp
  LIBS tavrin_ipc tavrin_ipc_test_support)
target_compile_definitions(tavrin_ipc_service_tests PRIVATE TAVRIND_BUS_HARNESS="$<TARGET_FILE:tavrind-bus-harness>")
add_dependencies(tavrin_ipc_service_tests tavrind-bus-harness)
