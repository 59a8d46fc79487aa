# The Windows packages of korvex-card-writer.exe (the window) and korvex-write.exe (the
# command-line writer):
#   cmake --build build-win --target windows-packages
# makes build-win/packages/Korvex-Card-Writer-<version>-win64.zip (portable) and
# build-win/packages/Korvex-Card-Writer-<version>-win64-setup.exe (NSIS installer).
set(kcw_windows_programs korvex-card-writer korvex-write)
set(kcw_windows_program_files $<TARGET_FILE:korvex-card-writer> $<TARGET_FILE:korvex-write>)

# Each program carries version information with the project's version; korvex-write also its
# manifest (the window's is in its dialog resource, winapp/Main.rc).
function(kcw_version_resource program description manifest)
  set(kcw_rc_program ${program})
  set(kcw_rc_description "${description}")
  set(kcw_rc_manifest "")
  if(manifest)
    set(kcw_rc_manifest "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${manifest}\"")
  endif()
  set(rc ${CMAKE_BINARY_DIR}/resources/${program}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${program} PRIVATE ${rc})
  if(manifest)
    set_source_files_properties(${rc} TARGET_DIRECTORY ${program} PROPERTIES OBJECT_DEPENDS ${manifest})
  endif()
endfunction()
kcw_version_resource(korvex-card-writer "Korvex Card Writer" "")
kcw_version_resource(korvex-write "Korvex Card Writer command-line writer"
                     ${CMAKE_CURRENT_LIST_DIR}/korvex-write.exe.manifest)

set(kcw_make_packages ${CMAKE_CURRENT_LIST_DIR}/make-packages.sh)
add_custom_target(windows-packages
  COMMAND ${kcw_make_packages} ${CMAKE_BINARY_DIR}/packages ${PROJECT_VERSION}
          ${kcw_windows_program_files}
  COMMENT "Packaging ${kcw_windows_programs} into ${CMAKE_BINARY_DIR}/packages"
  VERBATIM)
add_dependencies(windows-packages ${kcw_windows_programs})

# Both packages made, installed silently under Wine, checked and uninstalled again.
if(BUILD_TESTING)
  add_test(NAME WindowsPrograms.VersionAndManifest
           COMMAND ${CMAKE_SOURCE_DIR}/tests/win/resources_test.sh ${PROJECT_VERSION}
                   ${CMAKE_RC_COMPILER} ${kcw_windows_program_files})
  set_tests_properties(WindowsPrograms.VersionAndManifest PROPERTIES TIMEOUT 60)
  add_test(NAME WindowsPackages.InstallAndUninstallUnderWine
           COMMAND ${CMAKE_SOURCE_DIR}/tests/win/installer-test.sh ${CMAKE_BINARY_DIR}
                   ${PROJECT_VERSION} ${kcw_windows_program_files})
  set_tests_properties(WindowsPackages.InstallAndUninstallUnderWine PROPERTIES TIMEOUT 300)
endif()
