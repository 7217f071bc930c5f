// Where a program keeps its settings file.
#pragma once

#include <string>
#include <string_view>

namespace selvora {

// The folder of a program's settings file, given the folder of its
// executable; both end in a separator.
// - Windows: the program's folder in the user's roaming profile,
//   %APPDATA%\<program>\ as the shell knows it (not as the environment says),
//   wherever the program is: a window without elevation may not write
//   beside an installed program. The executable's folder only when the
//   shell names no profile folder.
// - POSIX: the executable's folder wherever the user may write to it (a
//   build folder, a copy in the user's home: the portable use); otherwise
//   (an installed program) the program's folder in the user's
//   configuration: $XDG_CONFIG_HOME/<program>/, or ~/.config/<program>/ when
//   the variable is unset or not an absolute path (the home being $HOME when
//   absolute, else the user database's entry). Write access is judged as for
//   the settings file itself: the system's answer for the user who started
//   the program, and for a superuser the presence of a write-permission bit.
std::string SettingsFolder(const std::string& exeFolder, std::string_view program);

// The file to read the settings from at start-up, given the one they are
// written to. On Windows, while that file does not exist, a file of the same
// name beside the executable (where earlier versions kept it) is read
// instead: once, since the first write makes the profile's. Elsewhere the
// file itself.
std::string SettingsFileToRead(const std::string& file, const std::string& exeFolder);

// Makes a settings folder and its missing parents, new ones open to the
// user alone. Nothing is reported: a folder that could not be made shows
// when the settings file is written.
void MakeSettingsFolder(const std::string& folder);

}  // namespace selvora
