; The Windows installer of Selvora, Selvora-<version>-setup.exe.
;
; packaging/windows/CMakeLists.txt runs makensis with these defines (the
; target "installer"):
;   VERSION          file version, X.X.X.X (resources/version/version.json)
;   PRODUCT_VERSION  product version, X.X.X.X (same file)
;   YEAR             the year of the release (same file), for the copyright
;   EXE              the built Selvora.exe, without the tests' seams
;   AJUSTE           the built selvora-ajuste.exe (the clock service), without them
;   ICON             resources/icons/main.ico
;   OUTFILE          where the installer goes
;
; It installs the program into "$PROGRAMFILES64\Quorvane\Selvora" (a folder
; for the maker, one for the program) for all users: the window Selvora.exe,
; which runs with the rights of whoever starts it, and the clock service
; selvora-ajuste.exe, registered as the service SelvoraAjuste (started
; automatically, as NT AUTHORITY\LocalService) and started; a Start-menu
; shortcut, the uninstaller Desinstalar.exe and its entry in "Apps"; and,
; with the optional component "Iniciar com o Windows" (selected by default),
; the machine-wide Run entry that starts the window at every logon (see
; start-at-logon.nsh). Installing over an earlier installation stops the
; service and waits until its process has ended before it replaces any file,
; and deletes the scheduled task of earlier versions.
; Silent: Selvora-<version>-setup.exe /S, and Desinstalar.exe /S.
;
; The service holds the right to set the clock, so the files go only where no
; one else may write: into $PROGRAMFILES64. A folder outside it (/D=...) is
; refused before anything is written (exit code 2; interactively, a message
; says why). Someone who could replace selvora-ajuste.exe would otherwise run
; their code as the service, and someone who could replace Selvora.exe would
; run theirs in the session of every user at logon.
;
; The installer is a 64-bit program (NSIS's amd64 stub), like Selvora.exe,
; which runs on 64-bit Windows only: nothing is redirected to the 32-bit
; Program Files or registry view.

Unicode true
Target amd64-unicode

!ifndef VERSION | PRODUCT_VERSION | YEAR | EXE | AJUSTE | ICON | OUTFILE
  !error "makensis needs -DVERSION= -DPRODUCT_VERSION= -DYEAR= -DEXE= -DAJUSTE= -DICON= -DOUTFILE= (see packaging/windows/CMakeLists.txt)"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include start-at-logon.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Selvora"
!define UNINSTALLER "Desinstalar.exe"
!define SERVICE_EXE "selvora-ajuste.exe"
!define SERVICE_NAME "SelvoraAjuste"

Name "Selvora"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quorvane\Selvora"
; No InstallDirRegKey: an earlier installation recorded elsewhere (by an
; older installer, or by anyone who could write that value) is not
; followed. The program goes into Program Files, and the service, the Run
; entry, the shortcut and the uninstall entry are written again for it there.
RequestExecutionLevel admin
ManifestDPIAware true
SetCompressor /SOLID lzma
BrandingText "Quorvane"
ShowInstDetails show
ShowUninstDetails show
; A file that cannot be replaced (the program still running) offers to retry
; or to cancel, never to go on with the old file.
AllowSkipFiles off

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TITLE "Instalação do Selvora ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "O Selvora mantém certo o relógio do computador com a hora de um servidor da internet.$\r$\n$\r$\nEle será instalado para todos os usuários, na pasta Arquivos de Programas, com o serviço que acerta o relógio. Qualquer usuário do computador poderá usá-lo.$\r$\n$\r$\nSe o Selvora estiver aberto, feche-o antes de continuar.$\r$\n$\r$\nClique em Próximo para continuar."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
; No "start the program now" box: the installer runs elevated, and so would a
; program it started. The user starts it from the Start menu.
!define MUI_FINISHPAGE_TITLE "Selvora instalado"
!define MUI_FINISHPAGE_TEXT "O Selvora ${VERSION} foi instalado. Ele está no menu Iniciar.$\r$\n$\r$\nClique em Concluir para fechar este assistente."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

LangString DESC_PROGRAM ${LANG_PORTUGUESEBR} "O programa, o serviço que acerta o relógio, o atalho no menu Iniciar e o desinstalador."
LangString DESC_LOGON ${LANG_PORTUGUESEBR} "Inicia o Selvora sempre que um usuário entra no Windows. Cada usuário pode desligar isso em Aplicativos de inicialização, no Gerenciador de Tarefas."
; $0 the command's exit code.
LangString SERVICE_STOPPING ${LANG_PORTUGUESEBR} 'Parando o serviço "${SERVICE_NAME}", que acerta o relógio...'
LangString SERVICE_NOT_STOPPED ${LANG_PORTUGUESEBR} 'O serviço "${SERVICE_NAME}", que acerta o relógio, não parou (código $0). Nada foi alterado. Tente instalar de novo em alguns instantes.'
LangString SERVICE_STARTING ${LANG_PORTUGUESEBR} 'Registrando e iniciando o serviço "${SERVICE_NAME}", que acerta o relógio...'
LangString SERVICE_FAILED ${LANG_PORTUGUESEBR} 'Não foi possível registrar ou iniciar o serviço "${SERVICE_NAME}" (código $0). O Selvora foi instalado, mas sem o serviço não consegue acertar o relógio.'
; $0 the folder asked for, $1 Program Files (see CheckInstallFolder).
LangString FOLDER_REFUSED ${LANG_PORTUGUESEBR} "O Selvora só pode ser instalado dentro da pasta Arquivos de Programas ($1), onde apenas administradores podem gravar: é dela que o serviço que acerta o relógio é executado.$\r$\n$\r$\nA pasta escolhida, $0, fica fora dela. Nada foi instalado."

; The setup program's own version resource, from the same version.
VIProductVersion "${PRODUCT_VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "Selvora"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "Quorvane"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalação do Selvora"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${PRODUCT_VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "OriginalFilename" "Selvora-${VERSION}-setup.exe"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "© ${YEAR} Quorvane"

; $R9: the full path of $R9 (kernel32's GetFullPathNameW, which resolves
; "..", "." and "/" without the path having to exist, unlike NSIS's own
; GetFullPathName), without backslashes at the end (a drive's root keeps
; its own); empty when it cannot be had.
Function FullPath
  System::Call 'kernel32::GetFullPathNameW(w R9, i ${NSIS_MAX_STRLEN}, w .R9, p 0) i .R8'
  ${If} $R8 <= 0
  ${OrIf} $R8 >= ${NSIS_MAX_STRLEN}
    StrCpy $R9 ""
    Return
  ${EndIf}
  ${Do}
    StrLen $R8 $R9
    StrCpy $R7 $R9 1 -1
    ${If} $R7 != "\"
    ${OrIf} $R8 <= 3
      ${ExitDo}
    ${EndIf}
    StrCpy $R9 $R9 -1
  ${Loop}
FunctionEnd

; Quits (exit code 2) unless $INSTDIR lies inside $PROGRAMFILES64, both as
; full paths, regardless of case (StrCmp). A path written with short (8.3)
; names is refused, as is the folder of the programs itself.
Function CheckInstallFolder
  StrCpy $R9 $INSTDIR
  Call FullPath
  StrCpy $0 $R9
  StrCpy $R9 $PROGRAMFILES64
  Call FullPath
  StrCpy $1 $R9
  StrLen $2 "$1\"
  StrCpy $3 $0 $2
  StrLen $4 $0
  ${If} $0 == ""
  ${OrIf} $1 == ""
  ${OrIf} $3 != "$1\"
  ${OrIf} $4 <= $2
    StrCpy $0 $INSTDIR
    MessageBox MB_OK|MB_ICONSTOP "$(FOLDER_REFUSED)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
  Call CheckInstallFolder
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Selvora" SecProgram
  SectionIn RO
  ; The service of an earlier installation stops, and its process ends,
  ; before any file is replaced; this version's own command stops it, since
  ; an earlier selvora-ajuste.exe may have no such command.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${SERVICE_EXE}" "${AJUSTE}"
  DetailPrint "$(SERVICE_STOPPING)"
  nsExec::ExecToLog '"$PLUGINSDIR\${SERVICE_EXE}" parar'
  Pop $0
  Delete "$PLUGINSDIR\${SERVICE_EXE}"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "$(SERVICE_NOT_STOPPED)" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  ; Earlier versions started the program at logon through a scheduled task.
  !insertmacro SELVORA_DELETE_TASK

  SetOutPath "$INSTDIR"
  File "/oname=Selvora.exe" "${EXE}"
  File "/oname=${SERVICE_EXE}" "${AJUSTE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  ; One shortcut straight in the Start menu: a folder holding a single entry
  ; only adds a click, and the uninstaller is reached from "Apps". The window
  ; runs as whoever starts it (its manifest asks for no elevation).
  CreateShortcut "$SMPROGRAMS\Selvora.lnk" "$INSTDIR\Selvora.exe" "" \
    "$INSTDIR\Selvora.exe" 0 SW_SHOWNORMAL "" "Mantém certo o relógio do computador"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "Selvora"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "Quorvane"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\Selvora.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  SetDetailsPrint none  ; GetSize reports its count in English
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  SetDetailsPrint lastused
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  ; The service for this folder (registered, or its configuration replaced),
  ; started. Without it the window cannot set the clock: the installation
  ; ends with exit code 3.
  DetailPrint "$(SERVICE_STARTING)"
  nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" registrar'
  Pop $0
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(SERVICE_FAILED)" /SD IDOK
    SetErrorLevel 3
  ${EndIf}
SectionEnd

Section "Iniciar com o Windows" SecLogon
  !insertmacro SELVORA_WRITE_RUN
SectionEnd

; Installing without the start at logon removes an earlier installation's
; Run entry: running the installer again is one way to turn it off.
Section "-NoLogon"
  ${IfNot} ${SectionIsSelected} ${SecLogon}
    !insertmacro SELVORA_DELETE_RUN
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} "$(DESC_PROGRAM)"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecLogon} "$(DESC_LOGON)"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Section "Uninstall"
  ; The service stops, its process ends and it is removed before its file
  ; goes. Should its program be missing, the service manager removes it.
  nsExec::ExecToLog '"$INSTDIR\${SERVICE_EXE}" remover'
  Pop $0
  ${If} $0 != 0
    nsExec::Exec '"$SYSDIR\sc.exe" stop ${SERVICE_NAME}'
    Pop $0
    nsExec::Exec '"$SYSDIR\sc.exe" delete ${SERVICE_NAME}'
    Pop $0
  ${EndIf}
  !insertmacro SELVORA_DELETE_RUN
  !insertmacro SELVORA_DELETE_TASK

  Delete "$SMPROGRAMS\Selvora.lnk"
  Delete /REBOOTOK "$INSTDIR\Selvora.exe"
  Delete /REBOOTOK "$INSTDIR\${SERVICE_EXE}"
  ; The settings file that earlier versions wrote beside the program. Each
  ; user's own (in the user's profile) stays, as the user's.
  Delete "$INSTDIR\Selvora.ini"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Never recursive: only what the installer put there goes, and a folder
  ; holding anything else stays.
  RMDir /REBOOTOK "$INSTDIR"
  ${GetParent} "$INSTDIR" $0
  ${GetFileName} "$0" $1
  ${If} $1 == "Quorvane"
    RMDir "$0"
  ${EndIf}

  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
