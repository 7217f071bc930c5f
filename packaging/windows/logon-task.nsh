; The start at logon, in one place: the scheduled task's name, its
; definition and the commands that register and delete it. Selvora.nsi
; registers the task when the component "Iniciar com o Windows" is selected,
; and deletes it when that component is not selected and on uninstall.
; tests/packaging/windows/test_installer.py reads this file.
;
; Why a scheduled task and not the Run key: the program's manifest requires
; administrator rights, and Windows does not elevate programs started from
; the Run key. A task with a logon trigger, the principal "Users" group
; (S-1-5-32-545) and RunLevel HighestAvailable starts the program in the
; session of whoever logs on, with that user's highest rights and without the
; UAC prompt. A standard user has no rights to raise it to, so for such a user
; the task fails to start the program, which could not set the clock anyway.
;
; Settings that differ from Task Scheduler's defaults:
;   ExecutionTimeLimit PT0S          no time limit (the default, 72 hours,
;                                    would stop the program after three days)
;   DisallowStartIfOnBatteries false a laptop on battery starts it too
;   StopIfGoingOnBatteries false     and does not stop it when unplugged
;   MultipleInstancesPolicy IgnoreNew
;   Priority 5                       normal (the default 7 is below normal)
;
; schtasks /XML wants the file in UTF-16 (with a byte-order mark), the
; encoding Task Scheduler itself exports; the XML declaration says so.

!include WordFunc.nsh

!define SELVORA_TASK_NAME "Selvora"

; Writes the task's definition to FILE for the program in folder DIR.
; Clobbers $0 and $1.
!macro SELVORA_WRITE_TASK_XML FILE DIR
  ; "&" is the one character a Windows path may hold that XML escapes.
  ${WordReplace} "${DIR}" "&" "&amp;" "+" $1
  FileOpen $0 "${FILE}" w
  ; task-xml-begin
  FileWriteUTF16LE /BOM $0 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $0 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $0 '  <RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $0 '    <Author>Quorvane</Author>$\r$\n'
  FileWriteUTF16LE $0 '    <Description>Inicia o Selvora, que mantém certo o relógio do computador, quando um usuário entra no Windows.</Description>$\r$\n'
  FileWriteUTF16LE $0 '    <URI>\${SELVORA_TASK_NAME}</URI>$\r$\n'
  FileWriteUTF16LE $0 '  </RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $0 '  <Triggers>$\r$\n'
  FileWriteUTF16LE $0 '    <LogonTrigger>$\r$\n'
  FileWriteUTF16LE $0 '      <Enabled>true</Enabled>$\r$\n'
  FileWriteUTF16LE $0 '    </LogonTrigger>$\r$\n'
  FileWriteUTF16LE $0 '  </Triggers>$\r$\n'
  FileWriteUTF16LE $0 '  <Principals>$\r$\n'
  FileWriteUTF16LE $0 '    <Principal id="Users">$\r$\n'
  FileWriteUTF16LE $0 '      <GroupId>S-1-5-32-545</GroupId>$\r$\n'
  FileWriteUTF16LE $0 '      <RunLevel>HighestAvailable</RunLevel>$\r$\n'
  FileWriteUTF16LE $0 '    </Principal>$\r$\n'
  FileWriteUTF16LE $0 '  </Principals>$\r$\n'
  FileWriteUTF16LE $0 '  <Settings>$\r$\n'
  FileWriteUTF16LE $0 '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>$\r$\n'
  FileWriteUTF16LE $0 '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>$\r$\n'
  FileWriteUTF16LE $0 '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>$\r$\n'
  FileWriteUTF16LE $0 '    <AllowHardTerminate>true</AllowHardTerminate>$\r$\n'
  FileWriteUTF16LE $0 '    <StartWhenAvailable>false</StartWhenAvailable>$\r$\n'
  FileWriteUTF16LE $0 '    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>$\r$\n'
  FileWriteUTF16LE $0 '    <IdleSettings>$\r$\n'
  FileWriteUTF16LE $0 '      <StopOnIdleEnd>false</StopOnIdleEnd>$\r$\n'
  FileWriteUTF16LE $0 '      <RestartOnIdle>false</RestartOnIdle>$\r$\n'
  FileWriteUTF16LE $0 '    </IdleSettings>$\r$\n'
  FileWriteUTF16LE $0 '    <AllowStartOnDemand>true</AllowStartOnDemand>$\r$\n'
  FileWriteUTF16LE $0 '    <Enabled>true</Enabled>$\r$\n'
  FileWriteUTF16LE $0 '    <Hidden>false</Hidden>$\r$\n'
  FileWriteUTF16LE $0 '    <RunOnlyIfIdle>false</RunOnlyIfIdle>$\r$\n'
  FileWriteUTF16LE $0 '    <WakeToRun>false</WakeToRun>$\r$\n'
  FileWriteUTF16LE $0 '    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>$\r$\n'
  FileWriteUTF16LE $0 '    <Priority>5</Priority>$\r$\n'
  FileWriteUTF16LE $0 '  </Settings>$\r$\n'
  FileWriteUTF16LE $0 '  <Actions Context="Users">$\r$\n'
  FileWriteUTF16LE $0 '    <Exec>$\r$\n'
  FileWriteUTF16LE $0 '      <Command>$1\Selvora.exe</Command>$\r$\n'
  FileWriteUTF16LE $0 '      <WorkingDirectory>$1</WorkingDirectory>$\r$\n'
  FileWriteUTF16LE $0 '    </Exec>$\r$\n'
  FileWriteUTF16LE $0 '  </Actions>$\r$\n'
  FileWriteUTF16LE $0 '</Task>$\r$\n'
  ; task-xml-end
  FileClose $0
!macroend

; Registers the task (replacing one of the same name) for the program in
; $INSTDIR. Leaves schtasks' exit code in $0.
!macro SELVORA_CREATE_TASK
  InitPluginsDir
  !insertmacro SELVORA_WRITE_TASK_XML "$PLUGINSDIR\${SELVORA_TASK_NAME}.xml" "$INSTDIR"
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Create /TN "${SELVORA_TASK_NAME}" /XML "$PLUGINSDIR\${SELVORA_TASK_NAME}.xml" /F'
  Pop $0
  Delete "$PLUGINSDIR\${SELVORA_TASK_NAME}.xml"
!macroend

; Deletes the task, without a trace in the log: a task that is not there is
; no error. Leaves schtasks' exit code in $0.
!macro SELVORA_DELETE_TASK
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${SELVORA_TASK_NAME}" /F'
  Pop $0
!macroend
