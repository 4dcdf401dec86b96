# Per-child enforcement: local limits, effective policy, the per-child
# enforcers, modes and lock texts, stand-down and other devices' usage.
list(APPEND TAVRIN_SPINE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/local_limits.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/child_policy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/multi_child.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/enforce_mode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/lock_info.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/standdown.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/usage_pool.cpp)
list(APPEND TAVRIN_SPINE_TEST_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/local_limits_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/child_policy_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/multi_child_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/enforce_mode_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/lock_info_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/standdown_test.cpp)
list(APPEND TAVRIN_SPINE_DEPS fmt::fmt)
