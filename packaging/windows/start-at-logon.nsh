; The start at logon, in one place: the Run entry that starts the window
; whenever a user logs on, and the scheduled task of earlier versions, which
; is always deleted. tests/packaging/windows/test_installer.py reads this file.
;
; The entry is a value of the machine-wide Run key (64-bit view): Windows
; starts it, without elevation, in the session of every user who logs on, and
; lists it in Task Manager's start-up apps (and Settings -> Apps -> Startup),
; where each user can switch it off for themselves. The window needs no
; rights of its own: the clock service sets the clock.
;
; Earlier versions, whose program needed administrator rights, started it
; through the scheduled task "Selvora" (a logon trigger with the users'
; highest rights), which failed for standard users. The installer and the
; uninstaller delete that task whatever the component.

!define SELVORA_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SELVORA_RUN_VALUE "Selvora"
!define SELVORA_TASK_NAME "Selvora"

; Writes the Run entry for the program in $INSTDIR.
!macro SELVORA_WRITE_RUN
  WriteRegStr HKLM "${SELVORA_RUN_KEY}" "${SELVORA_RUN_VALUE}" '"$INSTDIR\Selvora.exe"'
!macroend

!macro SELVORA_DELETE_RUN
  DeleteRegValue HKLM "${SELVORA_RUN_KEY}" "${SELVORA_RUN_VALUE}"
!macroend

; Deletes an earlier version's task, without a trace in the log: a task that
; is not there is no error. Leaves schtasks' exit code in $0.
!macro SELVORA_DELETE_TASK
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "${SELVORA_TASK_NAME}" /F'
  Pop $0
!macroend
