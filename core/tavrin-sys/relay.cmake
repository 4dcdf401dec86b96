# The relay client: NIP-01 over TLS WebSocket (Boost.Beast, OpenSSL).
#
# Its trust is fixed when a program is linked: the roots object it links
# holds the public web-PKI roots of the CA bundle below, read at build time;
# nothing at run time adds to them. Every program gets the built-in roots
# (tavrin_relay_roots) through tavrin_sys; a test-only program sets its
# TAVRIN_RELAY_ROOTS property to another roots library made with
# tavrin_relay_roots_library(... EXTRA <pem>) and links that one instead.
set(TAVRIN_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "CA bundle whose roots the relay client trusts (read at build time)")

# tavrin_relay_roots_library(<target> [EXTRA <pem file>])
# A static library defining the roots: the bundle's, plus those of EXTRA.
function(tavrin_relay_roots_library target)
  cmake_parse_arguments(ARG "" "EXTRA" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(deps ${TAVRIN_RELAY_ROOTS_SCRIPT} ${TAVRIN_CA_BUNDLE})
  set(args -DOUT=${out} -DBUNDLE=${TAVRIN_CA_BUNDLE})
  if(ARG_EXTRA)
    list(APPEND deps ${ARG_EXTRA})
    list(APPEND args -DEXTRA=${ARG_EXTRA})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${TAVRIN_RELAY_ROOTS_SCRIPT}
    DEPENDS ${deps}
    COMMENT "Compiling the relay client's root certificates (${target})"
    VERBATIM)
  add_library(${target} STATIC ${out})
endfunction()
set(TAVRIN_RELAY_ROOTS_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/relay_roots.cmake CACHE INTERNAL "")

tavrin_relay_roots_library(tavrin_relay_roots)

list(APPEND TAVRIN_SYS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/relay_messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/relay_transport.cpp)
# The roots of the program being linked: its TAVRIN_RELAY_ROOTS library when
# it names one, else the built-in roots.
list(APPEND TAVRIN_SYS_DEPS Boost::headers OpenSSL::SSL OpenSSL::Crypto
  "$<IF:$<BOOL:$<TARGET_PROPERTY:TAVRIN_RELAY_ROOTS>>,$<TARGET_PROPERTY:TAVRIN_RELAY_ROOTS>,tavrin_relay_roots>")

# The relay tests live in an executable of their own.
tavrin_test(tavrin_sys_relay_tests LABEL tavrin_sys
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_messages_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_transport_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_e2e_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_test_ca.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/relay_fake_relay.cpp
  LIBS tavrin_sys tavrin_crypto tavrin_transport Boost::headers OpenSSL::SSL OpenSSL::Crypto)
