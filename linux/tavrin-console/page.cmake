# Console page tests: the built-in page in headless Chromium with a fake host,
# driven by Node's test runner.
add_test(NAME console_page_tests
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/page/run.sh)
set_tests_properties(console_page_tests PROPERTIES
  LABELS tavrin-console
  SKIP_RETURN_CODE 77
  TIMEOUT 300)
