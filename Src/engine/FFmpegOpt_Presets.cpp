// Presets: the key=value lines a file's preset text carries, and the preset files named by
// -apre, -vpre, -spre and -fpre. Only FFmpeg's own options and the codec names can be set
// this way; the job's table options cannot.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <strings.h>

#include "Src/engine/FFmpegOpt.h"
#include "Src/engine/FFmpegOpt_Internal.h"
#include "Src/runtime/FFLog.h"
#include "platform/TextConv.h"

using namespace ffmpegopt_detail;

namespace {

// Any byte at or below the space character counts as blank, so tabs, CR, LF and other control
// bytes are trimmed too; the cast to unsigned char keeps UTF-8 bytes (0x80 and above) from
// counting as blank where char is signed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string Trim(const std::string& s) {
  // On an all-blank or empty string, b reaches e and an empty string is returned.
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is never
  // scanned again; here "<CRLF>" becomes a single "\n".
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// CR LF, lone CR and lone LF all become `eol`.
std::string UnifyLineBreaks(const std::string& s, const std::string& eol) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      // A CR directly followed by LF is consumed as one break, so "a\r\nb" gives "a", eol, "b",
      // while "a\r\rb" gives two breaks.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += eol;
    } else if (s[i] == '\n') {
      out += eol;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A text file as the program's UTF-8: a byte-order mark selects UTF-8 or UTF-16, otherwise
// the bytes are taken as they are.
std::string DecodeTextFile(const std::string& bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // The UTF-8 mark is only stripped; the rest of the bytes are returned unchanged.
  if (bytes.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return bytes.substr(3);
  // FF FE is the little-endian mark and is passed with the flag false; FE FF below is big-endian
  // and passes true.
  if (bytes.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE)
    return platform::Utf16BytesToUtf8(b + 2, bytes.size() - 2, false);
  if (bytes.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF)
    return platform::Utf16BytesToUtf8(b + 2, bytes.size() - 2, true);
  return bytes;
}

}  // namespace

// Splits the line at its first '=', so "b=a=c" gives key "b" and value "a=c". `where` prefixes
// syntax errors and `shown` prefixes rejected options. Returns 0 on success and a negative error
// code otherwise.
int TCustomFFmpegOpt::ApplyPresetLine(TOptionsContext* o, const std::string& line,
                                      const std::string& where, const std::string& shown) {
  const size_t eq = line.find('=');
  const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
  // Covers a line with no '=' at all as well as a line with an empty key or an empty value.
  if (key.empty() || value.empty()) {
    const std::string text = where + Format("Invalid syntax: \"%s\"", line.c_str());
    FFLogger().Log(this, llError, text);
    if (HaltOnInvalidOption) {
      LastOptionErrMsg = text;
      return AVERROR(EINVAL);
    }
    // Without halting the line still goes on below, where it fails with its full text.
  }

  FFLogger().Log(this, llDebug, "Applying preset %s with argument %s.\n", key.c_str(),
                 value.c_str());
  // Cleared so that, on failure, the text joined below is appended only to a message left by this
  // line's own ParseOption or opt_default_new call.
  LastOptionErrMsg.clear();
  // The per-type codec keys are matched case-insensitively and rewritten to stream-specified
  // names, so "VCodec=libx264" reaches ParseOption as "codec:v" with the value "libx264".
  static const char* const kCodecKeys[][2] = {
      {"acodec", "codec:a"}, {"vcodec", "codec:v"}, {"scodec", "codec:s"}, {"dcodec", "codec:d"}};
  int ret = 0;
  bool codec = false;
  for (const auto& k : kCodecKeys) {
    if (strcasecmp(key.c_str(), k[0]) == 0) {
      ret = ParseOption(o, k[1], value);
      codec = true;
      break;
    }
  }
  if (!codec) ret = opt_default_new(o, key.c_str(), value.c_str());
  // Any non-negative result counts as success and is reported to the caller as 0.
  if (ret >= 0) return 0;

  const std::string text =
      shown + Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                     line.c_str(), key.c_str(), value.c_str());
  FFLogger().Log(this, llError, text);
  // The message is kept only when halting is on, but the error code is returned either way, so the
  // caller decides whether to stop.
  if (HaltOnInvalidOption)
    LastOptionErrMsg = LastOptionErrMsg.empty() ? text : LastOptionErrMsg + "\r\n" + text;
  return ret;
}

// Parses preset text held in a string rather than a file. Empty text returns 0 without logging,
// and empty prefixes are passed, so error messages carry no file name.
int TCustomFFmpegOpt::ParsePresets(TOptionsContext* o, const std::string& APresets,
                                   const std::string& AGroup) {
  if (APresets.empty()) return 0;
  FFLogger().Log(this, llInfo, "ParsePresets for %s:%s%s", AGroup.c_str(), "\r\n",
                 UnifyLineBreaks(APresets, "\r\n").c_str());

  std::string text = UnifyLineBreaks(Trim(APresets), "\n");
  // The literal "<CRLF>" is turned into a line break after the real breaks are unified, so text
  // stored on a single line can still carry several preset lines.
  ReplaceAll(text, "<CRLF>", "\n");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = Trim(text.substr(pos, lf - pos));
    // When the last line has no trailing break, lf equals the size and pos moves past the end,
    // which ends the loop.
    pos = lf + 1;
    // Empty lines are skipped, and so are lines whose first non-blank character is '#'.
    if (line.empty() || line[0] == '#') continue;
    const int ret = ApplyPresetLine(o, line, "", "");
    // Without halting, a bad line is logged and the remaining lines are still applied.
    if (ret < 0 && HaltOnInvalidOption) return ret;
  }
  return 0;
}

int TCustomFFmpegOpt::opt_preset(void* optctx, const char* opt, const char* arg) {
  auto* o = static_cast<TOptionsContext*>(optctx);
  // Only the first letter of the option name is checked: a, f, s or v, as in apre, fpre, spre and
  // vpre. Any other name throws logic_error.
  const char kind = opt ? opt[0] : '\0';
  if (kind != 'a' && kind != 'f' && kind != 's' && kind != 'v')
    throw std::logic_error("Assertion failed: preset option \"" + std::string(S(opt)) + "\"");
  const std::string path = S(arg);

  std::error_code ec;
  // The error_code overload does not throw, so a missing path, a directory or an unreadable entry
  // all end in the same "not found" error.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    OptionError(this, llError, Format("Preset file \"%s\" not found", path.c_str()));
    return AVERROR(EINVAL);
  }
  // The file is read in binary mode, so DecodeTextFile sees the byte-order mark and the raw line
  // breaks exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    OptionError(this, llError, Format("Preset file \"%s\" not found", path.c_str()));
    return AVERROR(EINVAL);
  }
  const std::string content =
      DecodeTextFile(std::string(std::istreambuf_iterator<char>(in), {}));
  FFLogger().Log(this, llInfo, "Parse preset file: %s", path.c_str());

  // Syntax errors name the full path and option errors only the file name; for example
  // "/p/x.ffpreset" gives "/p/x.ffpreset: " and "x.ffpreset: ".
  const std::string where = path + ": ";
  const std::string shown = std::filesystem::path(path).filename().string() + ": ";
  // Unlike ParsePresets, a preset file gets no "<CRLF>" replacement; only real line breaks split
  // it.
  const std::string text = UnifyLineBreaks(content, "\n");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string::npos) lf = text.size();
    const std::string line = Trim(text.substr(pos, lf - pos));
    pos = lf + 1;
    if (line.empty() || line[0] == '#') continue;
    const int ret = ApplyPresetLine(o, line, where, shown);
    if (ret < 0 && HaltOnInvalidOption) return ret;
  }
  return 0;
}
