# The daemon itself: the guardian transport adapter, start-up, the inventory
# rescan, the main loop and the tavrind program.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/paths.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/instance_lock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/timing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/transport_facade.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/feeding.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/status_events.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/guardian_worker.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/startup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/inventory_refresh.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/run.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_transport tavrin_schedule tavrin_crypto)

# The program's one object, linked into tavrind and into tavrind-e2e below.
add_library(tavrind_main OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/bin/tavrind/main.cpp)
target_link_libraries(tavrind_main PRIVATE tavrind_core)
add_executable(tavrind $<TARGET_OBJECTS:tavrind_main>)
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
target_compile_definitions(tavrind_daemon_tests PRIVATE TAVRIN_XORG_MARKER="$<TARGET_FILE:tavrind_xorg_marker>"
  TAVRIND_TEST_XORG_GUISE="$<TARGET_FILE:tavrind_test_xorg_guise>"
  TAVRIND_TEST_HELD_EXEC="$<TARGET_FILE:tavrind_test_held_exec>")
add_dependencies(tavrind_daemon_tests tavrind_xorg_marker tavrind_test_xorg_guise tavrind_test_held_exec)

# The poll pass through the real relay client against the loopback relay
# and nostr-tools (skipped without node and the relay peer's packages).
tavrin_test(tavrind_guardian_relay_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/guardian_flood_test.cpp
    ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests/relay_test_ca.cpp
  LIBS tavrind_core OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(tavrind_guardian_relay_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/core/tavrin-spine/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# The end-to-end test's daemon: the same program, linked with roots that add
# a test CA made at build time (its key stays in the build tree). Never
# installed; nothing else trusts that CA.
find_program(TAVRIN_OPENSSL openssl REQUIRED)
set(tavrind_e2e_ca_dir ${CMAKE_CURRENT_BINARY_DIR}/e2e-ca)
add_custom_command(
  OUTPUT ${tavrind_e2e_ca_dir}/ca.pem ${tavrind_e2e_ca_dir}/ca.key
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tavrind_e2e_ca_dir}
  COMMAND ${TAVRIN_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
          -keyout ${tavrind_e2e_ca_dir}/ca.key -out ${tavrind_e2e_ca_dir}/ca.pem -days 30
          -subj /CN=tavrind-e2e-test-ca
          -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  COMMENT "Making the end-to-end test CA"
  VERBATIM)
tavrin_relay_roots_library(tavrind_e2e_roots EXTRA ${tavrind_e2e_ca_dir}/ca.pem)
add_executable(tavrind-e2e $<TARGET_OBJECTS:tavrind_main>)
set_target_properties(tavrind-e2e PROPERTIES TAVRIN_RELAY_ROOTS tavrind_e2e_roots)
target_link_libraries(tavrind-e2e PRIVATE tavrind_core)

# The end-to-end scenarios: tavrind-e2e in scripts/sandbox.sh with loopback
# relays and a guardian peer on Node.js (run.sh says when they skip).
foreach(scenario IN ITEMS story:5:2 slow_relays:1:1 sweep_stall:1:1 sweep_stubborn:1:1 empty_frames:5:1 sweep_hopper:1:1
                        chatter:5:1)
  string(REPLACE ":" ";" scenario ${scenario})
  list(GET scenario 0 name)
  list(GET scenario 1 minutes)
  list(GET scenario 2 children)
  add_test(NAME tavrind_e2e_${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/run.sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/${name}.sh
            $<TARGET_FILE:tavrind> $<TARGET_FILE:tavrind-e2e> ${tavrind_e2e_ca_dir} --minutes ${minutes} --children ${children})
  set_tests_properties(tavrind_e2e_${name} PROPERTIES LABELS tavrind SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
# A second daemon beside a running one, in scripts/sandbox.sh.
add_test(NAME tavrind_one_daemon
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/one_daemon.sh $<TARGET_FILE:tavrind>)
set_tests_properties(tavrind_one_daemon PROPERTIES LABELS tavrind SKIP_RETURN_CODE 77 TIMEOUT 120)
# Other accounts holding every lock they can on the one-daemon lock's file.
add_test(NAME tavrind_lock_squatters
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/lock_squatters.sh $<TARGET_FILE:tavrind>)
set_tests_properties(tavrind_lock_squatters PROPERTIES LABELS tavrind SKIP_RETURN_CODE 77 TIMEOUT 120)
# It holds every pass to 3 s against the child's flood of processes: run
# alone, so that the time is the daemon's and not the other tests'.
set_tests_properties(tavrind_e2e_sweep_stall PROPERTIES RUN_SERIAL TRUE)
