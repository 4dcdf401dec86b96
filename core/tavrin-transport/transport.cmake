# The guardian transport, the randomness port and curator list events.
list(APPEND TAVRIN_TRANSPORT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/entropy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cpu_clock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/curator.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/transport.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/walk.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/wrap_memory.cpp)
list(APPEND TAVRIN_TRANSPORT_TEST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/entropy_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/curator_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/transport_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/walk_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/wrap_memory_test.cpp)
list(APPEND TAVRIN_TRANSPORT_DEPS tavrin_content)
