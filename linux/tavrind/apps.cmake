# Desktop-entry inventory, app rules and the apps clause, site-app rules,
# the sweep that ends blocked programs, active-window attribution.
target_sources(tavrind_core PRIVATE
  src/policy/app_inventory.cpp
  src/policy/app_rules.cpp
  src/policy/apps_policy.cpp
  src/policy/site_app.cpp
  src/runtime/sweep.cpp
  src/runtime/judge.cpp
  src/runtime/running_buckets.cpp
  src/runtime/sweep_lines.cpp
  src/proc/script_file.cpp
  src/proc/script_opens.cpp
  src/policy/focus.cpp
  src/runtime/user_installed.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_ipc)

tavrin_test(tavrind_apps_tests LABEL tavrind
  SOURCES
    tests/app_inventory_test.cpp
    tests/app_rules_test.cpp
    tests/site_app_test.cpp
    tests/sweep_test.cpp
    tests/launcher_sweep_test.cpp
    tests/script_file_test.cpp
    tests/script_opens_test.cpp
    tests/focus_test.cpp
    tests/window_flood_test.cpp
    tests/thread_refusal_test.cpp
    tests/test_uids_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_apps_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# Attribution on a real X server: Xvfb, the window-making test program and a
# counting xprop wrapper.
pkg_check_modules(TAVRIND_APPS_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(tavrind_test_xwindows tests/xwindows.cpp)
target_link_libraries(tavrind_test_xwindows PRIVATE PkgConfig::TAVRIND_APPS_XCB)

tavrin_test(tavrind_apps_x_tests LABEL tavrind
  SOURCES tests/focus_x_test.cpp
  LIBS tavrind_core)
add_dependencies(tavrind_apps_x_tests tavrind_test_xwindows tavrind_test_xorg_guise tavrind_xorg_marker)
target_compile_definitions(tavrind_apps_x_tests PRIVATE
  TAVRIND_TEST_XWINDOWS="$<TARGET_FILE:tavrind_test_xwindows>"
  TAVRIN_XORG_MARKER="$<TARGET_FILE:tavrind_xorg_marker>"
  TAVRIND_TEST_XORG_GUISE="$<TARGET_FILE:tavrind_test_xorg_guise>")
target_include_directories(tavrind_apps_x_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# Programs the sweep's real tests run as a child: a preloaded library that
# makes a program non-dumpable or ends its main thread, one with many
# mappings, and a fork loop.
add_library(tavrind_test_nondumpable MODULE tests/proc_dodge.c)
add_library(tavrind_test_main_thread_exits MODULE tests/proc_dodge.c)
target_compile_definitions(tavrind_test_main_thread_exits PRIVATE DODGE_THREAD)
target_link_libraries(tavrind_test_main_thread_exits PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_executable(tavrind_test_many_maps tests/many_maps.c)
add_executable(tavrind_test_fork_loop tests/fork_loop.c)
add_dependencies(tavrind_apps_tests tavrind_test_nondumpable tavrind_test_main_thread_exits tavrind_test_many_maps
  tavrind_test_fork_loop)
target_compile_definitions(tavrind_apps_tests PRIVATE
  TAVRIND_TEST_NONDUMPABLE="$<TARGET_FILE:tavrind_test_nondumpable>"
  TAVRIND_TEST_MAIN_THREAD_EXITS="$<TARGET_FILE:tavrind_test_main_thread_exits>"
  TAVRIND_TEST_MANY_MAPS="$<TARGET_FILE:tavrind_test_many_maps>"
  TAVRIND_TEST_FORK_LOOP="$<TARGET_FILE:tavrind_test_fork_loop>")
