# The request broker: request records and their lifecycle, the enactors of
# time extensions and app openings, audit tags and status reports, and the
# broker's poll pass.
list(APPEND TAVRIN_SPINE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/audit.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/lifecycle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/enactor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/enactors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/broker.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/poll.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/curator_sync.cpp)
list(APPEND TAVRIN_SPINE_TEST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/lifecycle_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/enactors_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/broker_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/poll_test.cpp)
list(APPEND TAVRIN_SPINE_DEPS tavrin_crypto tavrin_proto tavrin_verify tavrin_transport tavrin_content
  tavrin_schedule tavrin_sys)
