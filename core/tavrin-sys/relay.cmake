# The relay client: NIP-01 over TLS WebSocket (Boost.Beast, OpenSSL).
#
# Its trust is fixed when the program is built: the public web-PKI roots of
# the CA bundle below are compiled in, and nothing at run time adds to them.
set(TAVRIN_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "CA bundle whose roots the relay client trusts (read at build time)")
# Test builds only: one extra trust anchor (a PEM file) compiled into the
# built-in roots, for end-to-end runs against a loopback relay. Empty = none.
set(TAVRIN_TEST_TRUST_ANCHOR "" CACHE FILEPATH
  "Test builds only: extra PEM trust anchor compiled into the relay client")

set(relay_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/relay_roots.cpp)
set(relay_roots_deps ${CMAKE_CURRENT_SOURCE_DIR}/relay_roots.cmake ${TAVRIN_CA_BUNDLE})
set(relay_roots_args -DOUT=${relay_roots_cpp} -DBUNDLE=${TAVRIN_CA_BUNDLE})
if(TAVRIN_TEST_TRUST_ANCHOR)
  message(WARNING "relay client: test trust anchor ${TAVRIN_TEST_TRUST_ANCHOR} is compiled in; never ship this build")
  list(APPEND relay_roots_deps ${TAVRIN_TEST_TRUST_ANCHOR})
  list(APPEND relay_roots_args -DEXTRA=${TAVRIN_TEST_TRUST_ANCHOR})
endif()
add_custom_command(
  OUTPUT ${relay_roots_cpp}
  COMMAND ${CMAKE_COMMAND} ${relay_roots_args} -P ${CMAKE_CURRENT_SOURCE_DIR}/relay_roots.cmake
  DEPENDS ${relay_roots_deps}
  COMMENT "Compiling the relay client's root certificates"
  VERBATIM)

list(APPEND TAVRIN_SYS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/relay_messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/relay_transport.cpp
  ${relay_roots_cpp})
list(APPEND TAVRIN_SYS_DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto)

# The relay tests live in an executable of their own.
tavrin_test(tavrin_sys_relay_tests LABEL tavrin_sys
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_messages_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_transport_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_e2e_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_test_ca.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_fake_relay.cpp
  LIBS tavrin_sys tavrin_crypto Boost::headers OpenSSL::SSL OpenSSL::Crypto)
