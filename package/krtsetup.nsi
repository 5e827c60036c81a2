; The setup program a user runs: installs the product for 64-bit Windows,
; registers both drivers, and writes its uninstaller and uninstall entry.
; Built by scripts/package, which defines VERSION (four parts), BIN64 and
; BIN32 (the two builds' bin folders), ROOT (the source tree) and OUTFILE.
;
; The installer itself is a 32-bit program on purpose: only a 32-bit program
; can start on a 32-bit Windows and tell the user, in words, that the product
; needs a 64-bit one.
;
; Command line: /S silent; /D=FOLDER another folder for the 64-bit files (last
; on the line, unquoted, as with every NSIS installer). The uninstaller takes
; /S and /REMOVESETTINGS (also remove the user's own settings).
; Exit codes: 0 done; 1 cancelled by the user; 2 failed: nothing was changed
; (a 32-bit Windows, files in use), or what the setup did was undone (a
; registration that failed), which after an upgrade leaves nothing installed
; rather than half of two versions.

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh

!define PRODUCT "KORU T Series"
!define PUBLISHER "KORU"
!define DRIVER_NAME "KORU T Series ASIO"
!define SETUP_KEY "SOFTWARE\KORU\T Series Setup"
!define SETTINGS_KEY "SOFTWARE\KORU\T Series ASIO"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KORU T Series"
!define CPLS_KEY "Software\Microsoft\Windows\CurrentVersion\Control Panel\Cpls"
!define DIR32 "$PROGRAMFILES32\KORU\T Series"
!define SHORTCUT_DIR "$SMPROGRAMS\KORU T Series"
!define SHORTCUT "$SMPROGRAMS\KORU T Series\KORU T Series Settings.lnk"
; The setup values are read into 256 bytes (the settings program's path) and
; 128 bytes (the folder, 8-bit text): a longer path is not used at all.
!define MAX_PATH_CHARS 127

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
UninstallCaption "${PRODUCT} Uninstall"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\KORU\T Series"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "ProductName" "KORU T Series High Performance ASIO Driver"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) KORU. All rights reserved."
VIAddVersionKey /LANG=1033 "OriginalFilename" "krtsetup-${VERSION}.exe"

!define MUI_ICON "${ROOT}\settings_program\res\krtpanel.ico"
!define MUI_UNICON "${ROOT}\settings_program\res\krtpanel.ico"
!define MUI_ABORTWARNING
; The list of what was done stays on screen until the user goes on.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!define MUI_WELCOMEPAGE_TEXT "This installs the ${PRODUCT} ${VERSION} host software: the ASIO driver (64- and 32-bit), the settings program and its Control Panel item, and the device co-installer.$\r$\n$\r$\nClose every audio program (recording and mixing programs, players) before you continue.$\r$\n$\r$\nClick Next to continue."
!define MUI_FINISHPAGE_RUN "$INSTDIR\krtpanel.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Open the KORU T Series settings"
!define MUI_FINISHPAGE_RUN_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; ---- Shared by the installer and the uninstaller (the installer undoes a
; failed install with the same steps the uninstaller takes).

; Sets $0 to the first product file that a running program holds (a host
; with the driver loaded, the settings program), or to "" when none is held.
; A file mapped as a program image cannot be opened for writing.
!macro FindHeldFile un
Function ${un}FindHeldFile
  StrCpy $0 ""
  Push "${DIR32}\krtasio.dll"
  Push "$INSTDIR\krtupdate.exe"
  Push "$INSTDIR\krtcoinst.dll"
  Push "$INSTDIR\krtaudio.cpl"
  Push "$INSTDIR\krtpanel.exe"
  Push "$INSTDIR\krtasio.dll"
  ${ForEach} $3 1 6 + 1
    Pop $1
    ${If} $0 == ""
    ${AndIf} ${FileExists} $1
      ClearErrors
      FileOpen $2 $1 a
      ${If} ${Errors}
        StrCpy $0 $1
      ${Else}
        FileClose $2
      ${EndIf}
    ${EndIf}
  ${Next}
FunctionEnd
!macroend
!insertmacro FindHeldFile ""
!insertmacro FindHeldFile "un."

; Asks for every audio program to be closed while a product file is held:
; Retry checks again, Cancel (and silent mode) gives up with nothing changed.
!macro WaitForHeldFiles un
Function ${un}WaitForHeldFiles
  ${Do}
    Call ${un}FindHeldFile
    ${If} $0 == ""
      Return
    ${EndIf}
    DetailPrint "In use: $0"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "A program is using the ${PRODUCT} driver or settings program:$\r$\n$0$\r$\n$\r$\nClose every audio program (recording and mixing programs, players) and the ${PRODUCT} settings, then click Retry. Nothing has been changed." /SD IDCANCEL IDRETRY again
    SetErrorLevel 2
    Quit
    again:
  ${Loop}
FunctionEnd
!macroend
!insertmacro WaitForHeldFiles ""
!insertmacro WaitForHeldFiles "un."

; Unregisters both drivers and removes every file, key, shortcut and entry the
; installation makes; the user's own settings stay. Registry in the 64-bit view.
!macro RemoveProduct un
Function ${un}RemoveProduct
  ${If} ${FileExists} "$INSTDIR\krtasio.dll"
    ${DisableX64FSRedirection}
    ExecWait '"$SYSDIR\regsvr32.exe" /s /u "$INSTDIR\krtasio.dll"'
    ${EnableX64FSRedirection}
  ${EndIf}
  ${If} ${FileExists} "${DIR32}\krtasio.dll"
    ExecWait '"$WINDIR\SysWOW64\regsvr32.exe" /s /u "${DIR32}\krtasio.dll"'
  ${EndIf}
  SetShellVarContext all
  Delete "${SHORTCUT}"
  RMDir "${SHORTCUT_DIR}"
  SetRegView 64
  DeleteRegValue HKLM "${CPLS_KEY}" "krtaudio"
  DeleteRegKey /ifempty HKLM "${CPLS_KEY}"
  DeleteRegKey HKLM "${SETUP_KEY}"
  DeleteRegKey /ifempty HKLM "SOFTWARE\KORU"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Where every ASIO driver is listed: removed only when ours was the last.
  DeleteRegKey /ifempty HKLM "SOFTWARE\ASIO"
  SetRegView 32
  DeleteRegKey /ifempty HKLM "SOFTWARE\ASIO"
  SetRegView 64
  Delete "$INSTDIR\krtasio.dll"
  Delete "$INSTDIR\krtpanel.exe"
  Delete "$INSTDIR\krtaudio.cpl"
  Delete "$INSTDIR\krtcoinst.dll"
  Delete "$INSTDIR\krtupdate.exe"
  Delete "$INSTDIR\krtaudio.inf"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The folder the setup made for it ("KORU" by default), if now empty.
  ${GetParent} "$INSTDIR" $0
  RMDir $0
  Delete "${DIR32}\krtasio.dll"
  RMDir "${DIR32}"
  RMDir "$PROGRAMFILES32\KORU"
FunctionEnd
!macroend
!insertmacro RemoveProduct ""
!insertmacro RemoveProduct "un."

; ---- The installer

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs a 64-bit Windows (the settings program and the Control Panel item are 64-bit programs). This Windows is 32-bit; nothing has been installed." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetRegView 64
  ; An installed product is upgraded where it is.
  ReadRegStr $0 HKLM "${SETUP_KEY}" "InstallPath"
  ${If} $0 != ""
    StrCpy $1 $0 1 -1
    ${If} $1 == "\"
      StrCpy $0 $0 -1
    ${EndIf}
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

; Refuses a folder whose paths the product's programs could not read back.
Function CheckFolder
  StrLen $0 "$INSTDIR\krtpanel.exe"
  ${If} $0 > ${MAX_PATH_CHARS}
    MessageBox MB_ICONSTOP "The folder name is too long: the path of the settings program may have at most ${MAX_PATH_CHARS} characters. Choose a shorter folder." /SD IDOK
    Abort
  ${EndIf}
FunctionEnd

; Registers one driver with the given regsvr32 and checks that its ASIO entry
; names the class whose server is that very file. $R0: regsvr32, $R1: the
; driver, $R2: 32 or 64 (the registry view). Sets $0 to "" or to what failed.
Function RegisterDriver
  StrCpy $0 ""
  ${If} $R2 == 64
    ${DisableX64FSRedirection}
  ${EndIf}
  ExecWait '"$R0" /s "$R1"' $1
  ${EnableX64FSRedirection}
  ${If} ${Errors}
  ${OrIf} $1 != 0
    StrCpy $0 "regsvr32 could not register $R1 (exit code $1)"
    Return
  ${EndIf}
  ${If} $R2 == 32
    SetRegView 32
  ${EndIf}
  ReadRegStr $2 HKLM "SOFTWARE\ASIO\${DRIVER_NAME}" "CLSID"
  ReadRegStr $3 HKCR "CLSID\$2\InprocServer32" ""
  SetRegView 64
  ${If} $2 == ""
    StrCpy $0 "after registering $R1 there is no ASIO entry for ${DRIVER_NAME} ($R2-bit view)"
  ${ElseIf} $3 != $R1
    StrCpy $0 "after registering $R1 the driver's class names another file: $3"
  ${EndIf}
FunctionEnd

Section "-${PRODUCT}"
  SetRegView 64
  SetShellVarContext all
  Call CheckFolder
  Call WaitForHeldFiles

  SetOutPath "$INSTDIR"
  SetOverwrite on
  ClearErrors
  File "${BIN64}\krtasio.dll"
  File "${BIN64}\krtpanel.exe"
  File "${BIN64}\krtaudio.cpl"
  File "${BIN64}\krtcoinst.dll"
  File "${BIN64}\krtupdate.exe"
  File "${BIN64}\krtaudio.inf"
  SetOutPath "${DIR32}"
  File "${BIN32}\krtasio.dll"
  ${If} ${Errors}
    StrCpy $0 "a file could not be written"
    Goto failed
  ${EndIf}
  SetOutPath "$INSTDIR"

  StrCpy $R0 "$SYSDIR\regsvr32.exe"
  StrCpy $R1 "$INSTDIR\krtasio.dll"
  StrCpy $R2 64
  Call RegisterDriver
  StrCmp $0 "" 0 failed
  DetailPrint "Registered the 64-bit driver"
  StrCpy $R0 "$WINDIR\SysWOW64\regsvr32.exe"
  StrCpy $R1 "${DIR32}\krtasio.dll"
  StrCpy $R2 32
  Call RegisterDriver
  StrCmp $0 "" 0 failed
  DetailPrint "Registered the 32-bit driver"

  ; Read by the driver, the applet and the co-installer; the folder ends in a
  ; backslash because the co-installer appends file names to it.
  WriteRegStr HKLM "${SETUP_KEY}" "ControlPanel" "$INSTDIR\krtpanel.exe"
  WriteRegStr HKLM "${SETUP_KEY}" "InstallPath" "$INSTDIR\"
  WriteRegStr HKLM "${CPLS_KEY}" "krtaudio" "$INSTDIR\krtaudio.cpl"
  CreateDirectory "${SHORTCUT_DIR}"
  CreateShortCut "${SHORTCUT}" "$INSTDIR\krtpanel.exe" "" "$INSTDIR\krtpanel.exe" 0

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ASIO Driver"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR\"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\krtpanel.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    StrCpy $0 "the registry could not be written"
    Goto failed
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  ${GetSize} "${DIR32}" "/S=0K" $4 $2 $3
  IntOp $1 $1 + $4
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
  SetErrorLevel 0
  Return

  failed:
  DetailPrint "Failed: $0"
  DetailPrint "Undoing the installation"
  ; Out of the folder, which cannot be removed while it is this program's
  ; current folder.
  SetOutPath "$TEMP"
  Call RemoveProduct
  MessageBox MB_ICONSTOP "${PRODUCT} could not be installed: $0.$\r$\n$\r$\nWhat the setup had done has been undone: nothing of ${PRODUCT} is left installed. Run the setup again once the cause is mended." /SD IDOK
  SetErrorLevel 2
  Quit
SectionEnd

; ---- The uninstaller

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetRegView 64
  Call un.WaitForHeldFiles
  Call un.RemoveProduct
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    DeleteRegKey HKCU "${SETTINGS_KEY}"
  ${Else}
    MessageBox MB_YESNO|MB_ICONQUESTION "Also remove your own ${PRODUCT} settings (buffer length, sample-rate lock, notifications)?" /SD IDNO IDNO keep
    DeleteRegKey HKCU "${SETTINGS_KEY}"
    keep:
  ${EndIf}
  DeleteRegKey /ifempty HKCU "SOFTWARE\KORU"
SectionEnd
