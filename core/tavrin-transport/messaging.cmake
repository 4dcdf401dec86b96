# NIP-44, seal and gift wrap, the connect link and pairing record, pair offers.
list(APPEND TAVRIN_TRANSPORT_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/base64.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/nip44.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/nip59.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pairing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pair_offer.cpp)
list(APPEND TAVRIN_TRANSPORT_TEST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/peer_process.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/base64_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/nip44_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/nip59_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/pairing_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/pair_offer_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/interop_test.cpp)
list(APPEND TAVRIN_TRANSPORT_DEPS OpenSSL::Crypto)
list(APPEND TAVRIN_TRANSPORT_TEST_LIBS tavrin_sys)
