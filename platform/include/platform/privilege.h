// The process's rights: how it was started, and the one right it needs,
// to set the clock.
#pragma once

namespace selvora {

// True when the system started the process with more rights than the user
// who started it has: on Linux the kernel's secure-execution mode
// (AT_SECURE), as for a program with file capabilities run by an ordinary
// user. Such a process must not take orders from its environment. Always
// false on Windows, where the user grants elevation at each start.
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
#endif

}  // namespace selvora
