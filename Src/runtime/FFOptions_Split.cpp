// Splitting an option string into arguments by the Windows command-line rules, so that
// option strings written for the original program split the same way here.
#include "Src/runtime/FFOptions.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void ParseCommandLine(const char* cmd, char** argv, char* args, int& numargs, int& numchars) {
  numargs = 0;
  numchars = 0;
  const char* p = cmd ? cmd : "";
  auto emit = [&](char c) {
    if (args) *args++ = c;
    ++numchars;
  };

  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    if (argv) *argv++ = args;
    ++numargs;

    bool inQuotes = false;
    for (;;) {
      bool copyChar = true;
      int slashes = 0;
      while (*p == '\\') {
        ++p;
        ++slashes;
      }
      if (*p == '"') {
        if (slashes % 2 == 0) {
          // Inside quotes, a doubled quote stands for one literal quote.
          if (inQuotes && p[1] == '"')
            ++p;
          else {
            copyChar = false;
            inQuotes = !inQuotes;
          }
        }
        slashes /= 2;
      }
      while (slashes-- > 0) emit('\\');
      if (*p == '\0' || (!inQuotes && IsBlank(*p))) break;
      if (copyChar) emit(*p);
      ++p;
    }
    emit('\0');
  }

  // The extra empty entry lets an option at the very end see an empty argument.
  if (argv) *argv = args;
  ++numargs;
  emit('\0');
}

TCommandLineArgs::TCommandLineArgs(const std::string& cmd) {
  int numargs = 0;
  int numchars = 0;
  ParseCommandLine(cmd.c_str(), nullptr, nullptr, numargs, numchars);
  argv_.resize(numargs + 1, nullptr);  // one more null entry for callers that look for it
  chars_.resize(numchars);
  ParseCommandLine(cmd.c_str(), argv_.data(), chars_.data(), numargs_, numchars);
}

std::vector<std::string> TCommandLineArgs::ToVector() const {
  std::vector<std::string> out;
  for (int i = 0; i < numargs_; ++i) out.emplace_back(argv_[i]);
  return out;
}
