; The Windows installer of Korvex Card Writer: the programs into Program Files\Korvex Card Writer,
; a Start-menu folder, an uninstaller and its entry in the system's list of programs.
; Made by make-packages.sh, which passes VERSION, OUTFILE and STAGE (the folder that holds the
; programs and the generated lists files.nsh, uninstall.nsh and shortcuts.nsh).
Target amd64-unicode  ; a 64-bit installer for 64-bit Windows
Name "Korvex Card Writer"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Korvex Card Writer"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvex Card Writer"
!define MENU_FOLDER "$SMPROGRAMS\Korvex Card Writer"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Korvex Card Writer"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "Korvex Card Writer installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Korvex Card Writer team"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Korvex Card Writer"
  SetShellVarContext all
  SetRegView 64
  SetOutPath "$INSTDIR"
  !include "${STAGE}/files.nsh"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "${MENU_FOLDER}"
  !include "${STAGE}/shortcuts.nsh"
  CreateShortcut "${MENU_FOLDER}\Uninstall Korvex Card Writer.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Korvex Card Writer"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvex Card Writer team"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ; Only what the installer put there: a folder the user chose may hold other files.
  !include "${STAGE}/uninstall.nsh"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${MENU_FOLDER}\*.lnk"
  RMDir "${MENU_FOLDER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
