# The machine's effect ports, the approved-program store and the one process
# runner through which every outside program is started.
list(APPEND TAVRIN_SYS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/effects.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/approved.cpp)
# Tests in an executable of their own.
tavrin_test(tavrin_sys_effects_tests LABEL tavrin_sys
  SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/process_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/effects_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/approved_test.cpp
  LIBS tavrin_sys tavrin_crypto)
list(APPEND TAVRIN_SYS_DEPS Threads::Threads)
