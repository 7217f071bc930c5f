// Where a program keeps its settings file.
#pragma once

#include <string>
#include <string_view>

namespace selvora {

// The folder of a program's settings file, given the folder of its
// executable; both end in a separator.
// - The executable's folder wherever the user may write to it: a build
//   folder, a copy in the user's home (the portable use). Always on Windows.
// - Otherwise (an installed program, on POSIX systems) the program's folder
//   in the user's configuration: $XDG_CONFIG_HOME/<program>/, or
//   ~/.config/<program>/ when the variable is unset or not an absolute path
//   (the home being $HOME when absolute, else the user database's entry).
// Write access is judged as for the settings file itself: the system's
// answer for the user who started the program, and for a superuser the
// presence of a write-permission bit.
std::string SettingsFolder(const std::string& exeFolder, std::string_view program);

// Makes a settings folder and its missing parents, new ones open to the
// user alone. Nothing is reported: a folder that could not be made shows
// when the settings file is written.
void MakeSettingsFolder(const std::string& folder);

}  // namespace selvora
