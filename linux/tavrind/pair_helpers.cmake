# The pairing and learning helpers: tavrin-pair, tavrin-device-code,
# tavrin-pair-invite and tavrin-learn, each a thin main over its module.
target_sources(tavrind_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tavrin_device_code.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tavrin_pair_invite.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tavrin_pair.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tavrin_learn.cpp)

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
