# The Windows packages of the programs that this tree builds (korvex-card-writer.exe, the window,
# and korvex-write.exe, the command-line writer), whichever of them exist:
#   cmake --build build-win --target windows-packages
# makes build-win/packages/Korvex-Card-Writer-<version>-win64.zip (portable) and
# build-win/packages/Korvex-Card-Writer-<version>-win64-setup.exe (NSIS installer).
set(kcw_windows_programs "")
set(kcw_windows_program_files "")
foreach(program IN ITEMS korvex-card-writer korvex-write)
  if(TARGET ${program})
    list(APPEND kcw_windows_programs ${program})
    list(APPEND kcw_windows_program_files $<TARGET_FILE:${program}>)
  endif()
endforeach()

set(kcw_make_packages ${CMAKE_CURRENT_LIST_DIR}/make-packages.sh)
if(kcw_windows_programs)
  add_custom_target(windows-packages
    COMMAND ${kcw_make_packages} ${CMAKE_BINARY_DIR}/packages ${PROJECT_VERSION}
            ${kcw_windows_program_files}
    COMMENT "Packaging ${kcw_windows_programs} into ${CMAKE_BINARY_DIR}/packages"
    VERBATIM)
  add_dependencies(windows-packages ${kcw_windows_programs})
else()
  add_custom_target(windows-packages
    COMMAND ${CMAKE_COMMAND} -E echo "No Windows program is built in this tree: nothing to package."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

# Both packages made, installed silently under Wine, checked and uninstalled again. Where no
# program of the product is built yet, a stand-in under each program's name goes the same way.
if(BUILD_TESTING)
  if(kcw_windows_programs)
    set(kcw_packaged ${kcw_windows_program_files})
  else()
    set(kcw_packaged --stand-in $<TARGET_FILE:engine_unit_test>)
  endif()
  add_test(NAME WindowsPackages.InstallAndUninstallUnderWine
           COMMAND ${CMAKE_SOURCE_DIR}/tests/win/installer-test.sh ${CMAKE_BINARY_DIR}
                   ${PROJECT_VERSION} ${kcw_packaged})
  set_tests_properties(WindowsPackages.InstallAndUninstallUnderWine PROPERTIES TIMEOUT 300)
endif()
