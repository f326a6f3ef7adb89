// The settings file in INI format: "[Section]" lines and "key=value" lines beneath them.
// Section and key names compare without regard to ASCII case; a write replaces the value of
// the first matching key and keeps every other line of the file (comments, other sections,
// lines it does not understand) as they were. Each call reads the file anew; a write goes
// through a temporary file beside it and a rename, so an interrupted write never leaves half
// a settings file. Main thread only, like the windows that use it.
#pragma once

#include <string>

class TIniFile {
 public:
  explicit TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

  // The value, or `defaultValue` when the file, the section or the key is missing.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue = "") const;
  // Creates the file (not its folder) when missing. False with `error` set when the file
  // cannot be written; the old file is then left as it was.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                   std::string* error = nullptr);

  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};
