# Freezing, warnings, the lock panel, display healing, web content.
target_sources(tavrind_core PRIVATE
  src/runtime/lock.cpp
  src/policy/web_content.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_webpolicy tavrin_content tavrin_crypto)

tavrin_test(tavrind_acting_tests LABEL tavrind
  SOURCES
    tests/acting_test.cpp
    tests/web_content_test.cpp
    tests/acting_xvfb_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_acting_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
add_executable(tavrind_env_dump tests/env_dump.cpp)
target_compile_definitions(tavrind_acting_tests PRIVATE TAVRIN_ENV_DUMP="$<TARGET_FILE:tavrind_env_dump>")
add_dependencies(tavrind_acting_tests tavrind_env_dump)
if(TARGET tavrin-lock)
  target_compile_definitions(tavrind_acting_tests PRIVATE TAVRIN_LOCK_EXE="$<TARGET_FILE:tavrin-lock>")
  add_dependencies(tavrind_acting_tests tavrin-lock)
endif()
