# Every installed program's command line, checked on the built programs.
set(tavrin_cli_programs tavrind tavrin-lock tavrin-console tavrin-tray tavrin-tray-xapp tavrin-settings
  tavrin-recovery tavrin-time tavrin-pair tavrin-pair-invite tavrin-device-code tavrin-learn)
set(tavrin_cli_all TRUE)
foreach(program IN LISTS tavrin_cli_programs)
  if(NOT TARGET ${program})
    set(tavrin_cli_all FALSE)
  endif()
endforeach()
if(tavrin_cli_all)
  tavrin_test(tavrin_command_lines_tests
    LABEL tavrind
    SOURCES ${CMAKE_SOURCE_DIR}/tests/command_lines_test.cpp
    LIBS tavrin_sys)
  target_include_directories(tavrin_command_lines_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tavrin-sys/tests)
  foreach(program IN LISTS tavrin_cli_programs)
    string(TOUPPER ${program} macro)
    string(REPLACE "-" "_" macro ${macro})
    target_compile_definitions(tavrin_command_lines_tests PRIVATE ${macro}_EXE="$<TARGET_FILE:${program}>")
  endforeach()
  add_dependencies(tavrin_command_lines_tests ${tavrin_cli_programs})
endif()
