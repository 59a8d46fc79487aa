; The Windows installer of Korvex Card Writer: the programs into Program Files\Korvex Card Writer,
; a Start-menu folder, an uninstaller and its entry in the system's list of programs.
; With korvex-write.exe among the programs (WRITER defined), it offers to put that folder on the
; user's PATH, and the uninstaller takes it off again.
; Made by make-packages.sh, which passes VERSION, OUTFILE and STAGE (the folder that holds the
; programs and the generated lists files.nsh, uninstall.nsh and shortcuts.nsh), and WRITER.
Target amd64-unicode  ; a 64-bit installer for 64-bit Windows
!include "WordFunc.nsh"
!include "WinMessages.nsh"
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

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Korvex Card Writer"
  SectionIn RO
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

!ifdef WRITER
; The user's own PATH (HKCU\Environment), so that korvex-write runs from any console. A PATH
; longer than this installer's strings (NSIS_MAX_STRLEN) is left as it is, never cut.
Section "Put korvex-write on the PATH (this user)"
  ReadRegStr $0 HKCU "Environment" "Path"
  StrLen $1 $0
  StrLen $2 "$INSTDIR"
  IntOp $1 $1 + $2
  IntOp $1 $1 + 1  ; the ";"
  IntCmp $1 ${NSIS_MAX_STRLEN} 0 +3 0
    DetailPrint "The PATH is too long to change here: add $INSTDIR to it by hand."
    Goto path_done
  StrCmp $0 "" 0 +3
    StrCpy $0 "$INSTDIR"
    Goto path_write
  ${WordAdd} "$0" ";" "+$INSTDIR" $0
  path_write:
  WriteRegExpandStr HKCU "Environment" "Path" "$0"
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  path_done:
SectionEnd
!endif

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
!ifdef WRITER
  ; The folder off the user's PATH again, every other entry kept.
  ReadRegStr $0 HKCU "Environment" "Path"
  StrCmp $0 "" path_gone
  StrLen $1 $0
  IntOp $1 $1 + 1  ; a value that filled the string may have been cut: leave it
  IntCmp $1 ${NSIS_MAX_STRLEN} path_gone 0 path_gone
  ${un.WordAdd} "$0" ";" "-$INSTDIR" $0
  StrCmp $0 "" 0 +3
    DeleteRegValue HKCU "Environment" "Path"
    Goto path_told
  WriteRegExpandStr HKCU "Environment" "Path" "$0"
  path_told:
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  path_gone:
!endif
SectionEnd
