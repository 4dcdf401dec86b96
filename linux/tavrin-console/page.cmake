# Console page tests: the built-in page in headless Chromium with a fake host,
# driven by Node's test runner.
add_test(NAME console_page_tests
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/page/run.sh)
set_tests_properties(console_page_tests PROPERTIES
  LABELS tavrin-console
  SKIP_RETURN_CODE 77
  TIMEOUT 300)

# The page in the production engine, WebKitGTK, on a private Xvfb display.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(TAVRIN_PAGE_WEBKIT QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
endif()
if(TAVRIN_PAGE_WEBKIT_FOUND)
  add_executable(console_page_webkit_smoke tests/page/webkit_smoke.cpp)
  target_link_libraries(console_page_webkit_smoke PRIVATE PkgConfig::TAVRIN_PAGE_WEBKIT)
  add_test(NAME console_page_webkit_smoke
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/page/webkit_smoke.sh
            $<TARGET_FILE:console_page_webkit_smoke> ${CMAKE_CURRENT_SOURCE_DIR}/page/console.html)
  set_tests_properties(console_page_webkit_smoke PROPERTIES
    LABELS tavrin-console SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
