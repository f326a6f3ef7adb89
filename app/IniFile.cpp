/*
 * Reads and writes "key=value" entries of an INI file by rereading the whole file on every call;
 * section and key names are matched with SameText. A write rebuilds all lines, writes them to a
 * temporary file and moves that over the original, so the original is changed only by ReplaceFile.
 */
#include "app/IniFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/TextUtil.h"
#include "platform/FileUtil.h"

namespace {

std::vector<std::string> ReadLines(const std::string& fileName) {
  std::vector<std::string> lines;
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Drops the CR of CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The name of a "[name]" line.
bool SectionName(const std::string& line, std::string& name) {
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
  name = Trim(t.substr(1, t.size() - 2));
  return true;
}

// Splits "key=value"; comment lines and lines without "=" are not entries.
bool Entry(const std::string& line, std::string& key, std::string& value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == ';' || t[0] == '#') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return true;
}

}  // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  bool inSection = false;
  std::string name, k, v;
  for (const std::string& line : ReadLines(FFileName)) {
    if (SectionName(line, name)) {
      // Each section header decides whether the lines that follow are searched, so a key found in
      // any section with that name is returned, the first one found.
      inSection = SameText(name, section);
    } else if (inSection && Entry(line, k, v) && SameText(k, key)) {
      return v;
    }
  }
  return defaultValue;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value, std::string* error) {
  std::vector<std::string> lines = ReadLines(FFileName);
  const std::string entry = key + "=" + value;
  bool inSection = false, done = false;
  size_t sectionEnd = std::string::npos;  // where a new key of the found section goes
  std::string name, k, v;
  for (size_t i = 0; i < lines.size() && !done; ++i) {
    if (SectionName(lines[i], name)) {
      // Only the first section with that name is edited; the search ends at the section after it.
      if (inSection) break;
      inSection = SameText(name, section);
      if (inSection) sectionEnd = i + 1;
    } else if (inSection) {
      if (Entry(lines[i], k, v) && SameText(k, key)) {
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        // The insertion point follows the last non-blank line: in "[A]", "x=1", "", "[B]", a new
        // key goes at index 2, before the blank line.
        sectionEnd = i + 1;
      }
    }
  }
  if (!done) {
    if (sectionEnd == std::string::npos) {
      // Keeps a blank line between the last section and the new one.
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
      lines.push_back("[" + section + "]");
      lines.push_back(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
    }
  }
  std::string text;
  // Every line is written with "\n", also those read from a CRLF file.
  for (const std::string& line : lines) text += line + "\n";

  int fd = -1;
  std::string err;
  std::string temp = platform::CreateTempFileBeside(FFileName, &fd, &err);
  if (temp.empty()) {
    if (error) *error = err;
    return false;
  }
  bool ok = platform::WriteAll(fd, text.data(), text.size());
  // errno is read at once, before close can change it.
  if (!ok) err = std::strerror(errno);
  // A close failure is reported only when the write succeeded, so the first error is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = std::strerror(errno);
  }
  if (ok) ok = platform::ReplaceFile(temp, FFileName, &err);
  if (!ok) {
    ::unlink(temp.c_str());
    if (error) *error = err;
  }
  return ok;
}
