# The pairing and learning helpers: tavrin-pair, tavrin-device-code,
# tavrin-pair-invite and tavrin-learn, each a thin main over its module.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/tavrin_device_code.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/tavrin_pair_invite.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/tavrin_pair.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/helpers/tavrin_learn.cpp)

foreach(program IN ITEMS tavrin-device-code tavrin-pair-invite tavrin-pair tavrin-learn)
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/bin/${program}.cpp)
  target_link_libraries(${program} PRIVATE tavrind_core)
endforeach()

tavrin_test(tavrind_pair_helpers_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/device_code_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pair_invite_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tavrin_pair_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tavrin_learn_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_pair_helpers_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)

# The four programs themselves inside the helpers' private mount namespace
# (tests/helper_ns.*), with fake zenity, systemctl, qrencode and xdg-open
# and a stand-in browser that records how it was started.
add_executable(tavrind_browser_stub ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser_stub.cpp)
tavrin_test(tavrind_pair_helpers_ns_tests LABEL tavrind
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/helper_ns.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/pair_helpers_ns_test.cpp
  LIBS tavrind_core)
target_include_directories(tavrind_pair_helpers_ns_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
target_compile_definitions(tavrind_pair_helpers_ns_tests PRIVATE
  TAVRIN_DEVICE_CODE_EXE="$<TARGET_FILE:tavrin-device-code>"
  TAVRIN_PAIR_INVITE_EXE="$<TARGET_FILE:tavrin-pair-invite>"
  TAVRIN_PAIR_EXE="$<TARGET_FILE:tavrin-pair>"
  TAVRIN_LEARN_EXE="$<TARGET_FILE:tavrin-learn>"
  TAVRIN_BROWSER_STUB_EXE="$<TARGET_FILE:tavrind_browser_stub>")
add_dependencies(tavrind_pair_helpers_ns_tests
  tavrin-device-code tavrin-pair-invite tavrin-pair tavrin-learn tavrind_browser_stub)
