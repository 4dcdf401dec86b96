# Desktop-entry inventory, app rules and the apps clause, site-app rules,
# the sweep that ends blocked programs, active-window attribution.
target_sources(tavrind_core PRIVATE
  src/app_inventory.cpp
  src/app_rules.cpp
  src/apps_policy.cpp
  src/site_app.cpp)

tavrin_test(tavrind_apps_tests LABEL tavrind
  SOURCES
    tests/app_inventory_test.cpp
    tests/app_rules_test.cpp
    tests/site_app_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_apps_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
