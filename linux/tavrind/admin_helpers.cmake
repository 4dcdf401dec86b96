# The administrator helpers: tavrin-time (local time adjustments),
# tavrin-settings (limits files) and tavrin-recovery (pause, resume, off).
# Their logic lives in the daemon library; the programs are thin mains.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helper_io.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/time_tool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/recovery.cpp)

foreach(helper IN ITEMS tavrin-time tavrin-settings tavrin-recovery)
  add_executable(${helper} ${CMAKE_CURRENT_SOURCE_DIR}/bin/${helper}.cpp)
  target_link_libraries(${helper} PRIVATE tavrind_core)
endforeach()

tavrin_test(tavrind_admin_helpers_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/time_tool_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/recovery_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_admin_helpers_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# The programs themselves, run inside a private mount namespace with fake
# zenity, systemctl and pkill (tests/helper_ns.*, tests/fakes/).
tavrin_test(tavrind_admin_helpers_ns_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/admin_helpers_ns_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/settings_form_xvfb_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_admin_helpers_ns_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
# What the namespace keeps visible under its fresh /tmp and /run.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns.cpp PROPERTIES
  COMPILE_DEFINITIONS "TAVRIN_NS_KEEP=\"${CMAKE_SOURCE_DIR}:${CMAKE_BINARY_DIR}\"")
target_compile_definitions(tavrind_admin_helpers_ns_tests PRIVATE
  TAVRIN_TIME_EXE="$<TARGET_FILE:tavrin-time>"
  TAVRIN_SETTINGS_EXE="$<TARGET_FILE:tavrin-settings>"
  TAVRIN_RECOVERY_EXE="$<TARGET_FILE:tavrin-recovery>")
add_dependencies(tavrind_admin_helpers_ns_tests tavrin-time tavrin-settings tavrin-recovery)
