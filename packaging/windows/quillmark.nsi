; The Windows installer of the agent (makensis, 64-bit): a per-machine install into Program Files with a
; Start-menu entry and an uninstaller registered with Add/Remove Programs. "/S" installs silently; that is how
; the agent's own update starts it. An agent running from the install folder is stopped before its files are
; replaced, and after a silent install it is started again, hidden in the tray, as the desktop's user.
;
;   makensis -DVERSION=2.2.0 -DEXE=<quillmark.exe> -DOUTFILE=<setup.exe> quillmark.nsi
Unicode true
Target amd64-unicode

!ifndef VERSION | EXE | OUTFILE
  !error "define VERSION, EXE and OUTFILE"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Quillmark"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillmark"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The agent quits 1.5 s after starting the installer and then gives running jobs up to 10 s: a silent
; install waits this long (in half seconds) before it ends the agent by force.
!define QUIT_WAIT 40
; After the forced end, the longest wait (in half seconds) for the program file to be free.
!define /math GIVE_UP ${QUIT_WAIT} + 20

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=0 "CompanyName" "kv-printer"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "kv-printer"

!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAgentShown
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var WasRunning
Var WasInstalled

; Waits until no agent runs from $INSTDIR: its program file cannot be opened for writing while one does.
; Interactively the user is asked to quit it; silently, an agent still running after QUIT_WAIT is ended by
; force. Sets $WasRunning to 1 when one was running. Aborts when one cannot be stopped.
!macro STOP_AGENT prefix
Function ${prefix}StopAgent
  StrCpy $WasRunning 0
  StrCpy $R1 0
  ${DoWhile} ${FileExists} "$INSTDIR\quillmark.exe"
    ClearErrors
    FileOpen $R2 "$INSTDIR\quillmark.exe" a
    ${IfNot} ${Errors}
      FileClose $R2
      ${Break}
    ${EndIf}
    ${If} $WasRunning == 0
      DetailPrint "Waiting for ${PRODUCT} to quit"
    ${EndIf}
    StrCpy $WasRunning 1
    ${IfNot} ${Silent}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} is running. Quit it from its tray menu, then choose Retry." IDRETRY retry
      Abort "${PRODUCT} is still running"
      retry:
      ${Continue}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 == ${QUIT_WAIT}
      DetailPrint "Ending ${PRODUCT} by force"
      nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM quillmark.exe'
      Pop $R2
    ${ElseIf} $R1 >= ${GIVE_UP}
      Abort "${PRODUCT} could not be stopped"
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd
!macroend
!insertmacro STOP_AGENT ""
!insertmacro STOP_AGENT "un."

; Starts the installed agent with the arguments in $R9 as the desktop's user, not as this elevated installer:
; the new process takes the desktop shell's process as its parent, and with it the user's token and
; environment. Without a desktop shell (or when that fails) it is started from here.
Function StartAgent
  StrCpy $R8 '"$INSTDIR\quillmark.exe" $R9'
  System::Call 'user32::GetShellWindow() p.r0'
  ${If} $0 P<> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; PROCESS_CREATE_PROCESS | PROCESS_QUERY_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x480, i 0, i r1) p.r2'
    ${If} $2 P<> 0
      StrCpy $3 0
      ; TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE: the user's environment block.
      System::Call 'advapi32::OpenProcessToken(p r2, i 0xE, *p .r4) i.r5'
      ${If} $5 <> 0
        System::Call 'userenv::CreateEnvironmentBlock(*p .r3, p r4, i 0) i.r5'
        ${If} $5 == 0
          StrCpy $3 0
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r4)'
      ${EndIf}
      System::Call 'kernel32::InitializeProcThreadAttributeList(p 0, i 1, i 0, *p .r5)'
      System::Alloc $5
      Pop $6
      System::Call 'kernel32::InitializeProcThreadAttributeList(p r6, i 1, i 0, *p r5) i.r7'
      System::Call '*(p r2) p.r8'
      ; PROC_THREAD_ATTRIBUTE_PARENT_PROCESS
      System::Call 'kernel32::UpdateProcThreadAttribute(p r6, i 0, p 0x20000, p r8, p 8, p 0, p 0) i.r9'
      ; STARTUPINFOEXW: 104 bytes of STARTUPINFOW (cb first), then the attribute list.
      System::Alloc 112
      Pop $R3
      System::Call '*$R3(i 112)'
      System::Int64Op $R3 + 104
      Pop $R4
      System::Call '*$R4(p r6)'
      System::Alloc 24
      Pop $R5
      ; EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT
      StrCpy $R7 $INSTDIR
      System::Call 'kernel32::CreateProcessW(p 0, w R8, p 0, p 0, i 0, i 0x80400, p r3, w R7, p R3, p R5) i.R6'
      ${If} $R6 <> 0
        System::Call '*$R5(p .R0, p .R1)'
        System::Call 'kernel32::CloseHandle(p R0)'
        System::Call 'kernel32::CloseHandle(p R1)'
      ${EndIf}
      System::Call 'kernel32::DeleteProcThreadAttributeList(p r6)'
      System::Free $R5
      System::Free $R3
      System::Free $8
      System::Free $6
      ${If} $3 P<> 0
        System::Call 'userenv::DestroyEnvironmentBlock(p r3)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
      ${If} $R6 <> 0
        DetailPrint "Started ${PRODUCT} as the desktop's user"
        Return
      ${EndIf}
    ${EndIf}
  ${EndIf}
  DetailPrint "Starting ${PRODUCT}"
  Exec $R8
FunctionEnd

Function StartAgentShown
  StrCpy $R9 ""
  Call StartAgent
FunctionEnd

Function .onInit
  SetRegView 64
  ; An update goes where the earlier version was installed.
  StrCpy $WasInstalled 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
    StrCpy $WasInstalled 1
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext all
  Call StopAgent
  SetOutPath "$INSTDIR"
  File "/oname=quillmark.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\quillmark.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "kv-printer"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quillmark.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; A silent update brings the agent back, in the tray as autostart would: also when the agent had already
  ; quit by the time this installer looked (the agent that starts an update quits 1.5 s after starting it,
  ; and the administrator's consent may take longer), so that the desk is never left without its agent.
  ${If} ${Silent}
    ${If} $WasRunning == 1
    ${OrIf} $WasInstalled == 1
      StrCpy $R9 "--hidden"
      Call StartAgent
    ${EndIf}
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.StopAgent
  Delete "$INSTDIR\quillmark.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The uninstalling user's autostart would point at a program that is gone. Settings and logs stay.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
SectionEnd
