// Where the program finds its own files and the user's folders on Linux: the folder of the
// executable, the configuration folder ($XDG_CONFIG_HOME, else ~/.config) and the XDG
// Documents folder. Each is looked up anew at every call, so a changed environment counts.
#pragma once

#include <string>

// The folder of the running executable, without a trailing "/".
std::string ExecutableFolder();
// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
std::string ConfigFolder();
// The user's Documents folder; "" when it cannot be found.
std::string GetDocumentsFolder();

// Creates `folder` (with its missing parents when `parents` is set). True when it exists
// afterwards; otherwise `error` says why.
bool MakeFolder(const std::string& folder, bool parents, std::string* error);
bool FolderExists(const std::string& folder);
