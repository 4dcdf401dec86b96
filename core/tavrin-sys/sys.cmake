# Errors, atomic files, the daemon's stores, the machine key, the clock and
# the system layer that bundles them.
list(APPEND TAVRIN_SYS_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/fd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/fsutil.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/named_lock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/persistence.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/signer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/clock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/layer.cpp
  )
list(APPEND TAVRIN_SYS_TEST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/fsutil_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/persistence_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/signer_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/clock_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/layer_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/threads_test.cpp)
list(APPEND TAVRIN_SYS_DEPS Threads::Threads)

# Stands in for fsync() for the whole executable, so it has one of its own.
tavrin_test(tavrin_sys_durability_tests LABEL tavrin_sys
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/durability_test.cpp
  LIBS tavrin_sys)
