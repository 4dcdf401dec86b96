# The administrator helpers: tavrin-time (local time adjustments),
# tavrin-settings (limits files) and tavrin-recovery (pause, resume, off).
# Their logic lives in the daemon library; the programs are thin mains.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/helper_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/time_tool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/recovery.cpp)

foreach(helper IN ITEMS tavrin-time tavrin-settings tavrin-recovery)
  add_executable(${helper} ${CMAKE_CURRENT_SOURCE_DIR}/bin/${helper}.cpp)
  target_link_libraries(${helper} PRIVATE tavrind_core)
endforeach()

tavrin_test(tavrind_admin_helpers_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/time_tool_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/recovery_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_io_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_admin_helpers_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# A display owner's settings daemon publishing Gtk/Modules, and the module it
# names, which records the ids of every process that loads it.
pkg_check_modules(TAVRIND_HELPERS_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(tavrind_test_xsettings_owner ${CMAKE_CURRENT_SOURCE_DIR}/tests/xsettings_owner.cpp)
target_link_libraries(tavrind_test_xsettings_owner PRIVATE PkgConfig::TAVRIND_HELPERS_XCB)
add_library(tavrind_test_gtk_module_probe MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/gtk_module_probe.c)
target_link_libraries(tavrind_test_gtk_module_probe PRIVATE ${CMAKE_DL_LIBS})

# The programs themselves, run inside a private mount namespace with fake
# zenity, systemctl and pkill (tests/helper_ns.*, tests/fakes/).
tavrin_test(tavrind_admin_helpers_ns_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/admin_helpers_ns_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_form_xvfb_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_dialogs_xsettings_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_admin_helpers_ns_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
# What the namespace keeps visible under its fresh /tmp and /run.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns.cpp PROPERTIES
  COMPILE_DEFINITIONS "TAVRIN_NS_KEEP=\"${CMAKE_SOURCE_DIR}:${CMAKE_BINARY_DIR}\"")
target_compile_definitions(tavrind_admin_helpers_ns_tests PRIVATE
  TAVRIN_TIME_EXE="$<TARGET_FILE:tavrin-time>"
  TAVRIN_SETTINGS_EXE="$<TARGET_FILE:tavrin-settings>"
  TAVRIN_RECOVERY_EXE="$<TARGET_FILE:tavrin-recovery>"
  TAVRIN_PAIR_EXE="$<TARGET_FILE:tavrin-pair>"
  TAVRIN_XSETTINGS_OWNER="$<TARGET_FILE:tavrind_test_xsettings_owner>"
  TAVRIN_GTK_MODULE_PROBE="$<TARGET_FILE:tavrind_test_gtk_module_probe>")
add_dependencies(tavrind_admin_helpers_ns_tests tavrin-time tavrin-settings tavrin-recovery tavrin-pair
  tavrind_test_xsettings_owner tavrind_test_gtk_module_probe)
