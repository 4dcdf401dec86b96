# Enactors for program approval and flatpak installs, learning-site
# launchers, the pair token, the pair listener and the pairing commit.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/policy/enactors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/policy/learning_apps.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pairing/pair_token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pairing/pairing_setup.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pairing/pair_commit.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pairing/pair_listener.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/runtime/pair_listener.cpp)
target_link_libraries(tavrind_core PUBLIC tavrin_transport tavrin_verify)

tavrin_test(tavrind_pairing_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/enactors_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/learning_apps_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pair_token_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pairing_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pair_listener_relay_test.cpp
    ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests/relay_test_ca.cpp
  LIBS tavrind_core OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(tavrind_pairing_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
