// The process's rights: how it was started, and the one right it needs,
// to set the clock.
#pragma once

namespace selvora {

// True when the process holds rights that whoever set up its environment and
// command line need not have. On Linux: the kernel's secure-execution mode
// (AT_SECURE), as for a program with file capabilities run by an ordinary
// user. On Windows: an elevated token (an administrator's full rights, when
// someone chose "Run as administrator"), whose environment and command line
// still come from the user's unelevated session (the user's variables, a
// shortcut, whatever asked for the UAC prompt), which any program of that
// session may change. Such a process must not take orders from them.
bool SecureExecution();

// Drops every capability but the right to set the clock, which stays
// permitted but not effective: SetLocalTime and StepClock raise it around
// the setting alone. For the clock helper. Nothing on Windows.
void KeepOnlyClockRight();

// Drops every capability the process holds (a program started by root
// holds them all): for the window, which leaves the clock to its helper.
// Nothing on Windows.
void DropAllRights();

#ifdef _WIN32
// From now on every DLL loaded at run time (LoadLibrary, Qt's look-ups, the
// delay-loaded imports) comes from the system folder alone, never from the
// program's folder, the current folder or the PATH, where someone else may
// have put a DLL of the same name. Called first thing in main. False when
// the system refuses.
bool LoadDllsFromSystemFolderOnly();

// Whether this process may set the clock itself: an elevated token, or one
// that is not the limited half of an administrator's (UAC) pair and holds
// SeSystemtimePrivilege (a standard user the policy grants it to). The
// limited token of an administrator never holds the privilege on Windows;
// Wine gives it every privilege of the full one, so the token's kind
// decides first.
bool MaySetClock();
#endif

}  // namespace selvora
