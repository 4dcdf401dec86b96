# What `cmake --install` puts on a machine: the programs only, each where
# the others look for it. The daemon runs the lock panel as
# /usr/bin/tavrin-lock, the learning launchers run /usr/lib/tavrin/tavrin-learn
# and the console runs the administrator's helpers from /usr/sbin through
# pkexec; the session programs find each other on PATH. Test programs,
# libraries and headers are never installed.
function(tavrin_install_programs destination)
  foreach(program IN LISTS ARGN)
    # A build of a few directories alone (TAVRIN_DIRS) lacks the others.
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${destination}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()

# A build of one program alone (the demo builds only tavrind) leaves the
# others unbuilt: the install stops before it copies anything, with the one
# step that mends it, rather than halfway with a missing file.
set(tavrin_installed_files)
foreach(program IN ITEMS tavrind tavrin-settings tavrin-pair tavrin-time tavrin-pair-invite tavrin-recovery
                         tavrin-lock tavrin-tray tavrin-tray-xapp tavrin-console tavrin-device-code tavrin-learn)
  if(TARGET ${program})
    list(APPEND tavrin_installed_files "$<TARGET_FILE:${program}>")
  endif()
endforeach()
install(CODE "
  foreach(f IN ITEMS ${tavrin_installed_files})
    if(NOT EXISTS \"\${f}\")
      get_filename_component(name \"\${f}\" NAME)
      message(FATAL_ERROR \"\${name} was not built: the install needs the full build (cmake --build build)\")
    endif()
  endforeach()
")

tavrin_install_programs(sbin
  tavrind tavrin-settings tavrin-pair tavrin-time tavrin-pair-invite tavrin-recovery)
tavrin_install_programs(bin
  tavrin-lock tavrin-tray tavrin-tray-xapp tavrin-console tavrin-device-code)
tavrin_install_programs(lib/tavrin tavrin-learn)

# The staged install of every program, checked file by file.
set(tavrin_all_installed TRUE)
foreach(program IN ITEMS tavrind tavrin-lock tavrin-tray tavrin-tray-xapp tavrin-console tavrin-learn)
  if(NOT TARGET ${program})
    set(tavrin_all_installed FALSE)
  endif()
endforeach()
if(tavrin_all_installed)
  add_test(NAME tavrin_install
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_BINARY_DIR}/linux/tavrind/e2e-ca)
  set_tests_properties(tavrin_install PROPERTIES
    LABELS "tavrind;tavrin-lock;tavrin_tray;tavrin-tray-xapp;tavrin-console" TIMEOUT 300)
endif()
