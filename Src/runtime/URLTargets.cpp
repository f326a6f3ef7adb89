// How FFmpeg 5.1's wrapping protocols take their inner URLs apart, so that the files at the
// end of a name can be compared with others.
#include "Src/runtime/URLTargets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/UnicodeProtocol.h"

namespace {

// Deeper than any name a person writes; a list that names itself ends here.
constexpr int kMaxDepth = 32;

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The text after `prefix` when s starts with it, else s.
std::string After(const std::string& s, const char* prefix) {
  return StartsWith(s, prefix) ? s.substr(std::strlen(prefix)) : s;
}

// FFmpeg's tokeniser (quotes, backslashes, surrounding blanks), as its list readers use it.
// Moves *pos past the token but not past the terminator.
std::string Token(const std::string& text, size_t* pos, const char* terminators) {
  const char* start = text.c_str() + *pos;
  const char* cursor = start;
  char* token = av::av_get_token(&cursor, terminators);
  *pos += static_cast<size_t>(cursor - start);
  std::string out = token ? token : "";
  av::av_free(token);
  return out;
}

class TResolver {
 public:
  explicit TResolver(TURLTargets& out) : out_(out) {}

  void Resolve(const std::string& url, bool write, int depth, bool top) {
    if (!out_.unknown.empty()) return;
    if (depth > kMaxDepth) {
      out_.unknown = "protocols nested too deep";
      return;
    }
    // The program's own names reach FFmpeg only through the format context's hooks, so only
    // the outermost name can be one.
    if (top && StartsWith(url, UNICODE_PROTOCOL_PREFIX)) {
      out_.files.push_back(url.substr(std::strlen(UNICODE_PROTOCOL_PREFIX)));
      return;
    }
    const char* found = av::avio_find_protocol_name(url.c_str());
    if (!found) return;  // FFmpeg opens nothing by this name
    const std::string protocol = found;
    const int next = depth + 1;
    if (protocol == "file") {
      out_.files.push_back(After(url, "file:"));
    } else if (protocol == "async" && !write) {
      Resolve(After(url, "async:"), write, next, false);
    } else if (protocol == "cache" && !write) {
      Resolve(After(url, "cache:"), write, next, false);
    } else if (protocol == "crypto") {
      Resolve(StartsWith(url, "crypto+") ? url.substr(7) : After(url, "crypto:"), write, next, false);
    } else if (protocol == "subfile" && !write) {
      Subfile(url, next);
    } else if (protocol == "concat" && !write) {
      Concat(After(url, "concat:"), next);
    } else if (protocol == "concatf" && !write) {
      Concatf(After(url, "concatf:"), next);
    } else if (protocol == "hls" && !write) {
      if (StartsWith(url, "hls+")) Playlist(url.substr(4), next);
    } else if (protocol == "bluray" && !write) {
      // A disc folder or image: any file in it may be read.
      const std::string path = After(url, "bluray:");
      out_.files.push_back(path);
      out_.folders.push_back(path);
    } else if (protocol == "md5" && write) {
      const std::string inner = After(url, "md5:");
      if (!inner.empty()) Resolve(inner, write, next, false);
    } else if (protocol == "tee" && write) {
      Tee(After(url, "tee:"), next);
    }
    // Every other protocol reaches a network, a pipe or data in the name itself.
  }

 private:
  // "subfile,<sep>key<sep>value<sep>...<sep>:URL" carries the protocol's options in the name;
  // FFmpeg cuts them out before the protocol sees "subfile:URL".
  void Subfile(const std::string& url, int depth) {
    if (!StartsWith(url, "subfile,")) {
      Resolve(After(url, "subfile:"), false, depth, false);
      return;
    }
    if (url.size() < 9) return;  // FFmpeg refuses the name
    const char sep = url[8];
    size_t p = 9;
    size_t key = std::string::npos;
    for (;;) {
      key = url.find(sep, p);
      if (key == std::string::npos || key <= p) break;
      const size_t val = url.find(sep, key + 1);
      if (val == std::string::npos) break;
      p = val + 1;
    }
    if (key != p) return;  // FFmpeg refuses options it cannot parse
    Resolve(After("subfile" + url.substr(key + 1), "subfile:"), false, depth, false);
  }

  void Concat(const std::string& list, int depth) {
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t bar = std::min(list.find('|', pos), list.size());
      Resolve(list.substr(pos, bar - pos), false, depth, false);
      pos = bar;
      while (pos < list.size() && list[pos] == '|') ++pos;
    }
  }

  // The text of a list that FFmpeg reads through listUrl, when that is one local file.
  bool ReadList(const std::string& listUrl, int depth, std::string* text, std::string* path) {
    TURLTargets list;
    TResolver(list).Resolve(listUrl, false, depth, false);
    out_.files.insert(out_.files.end(), list.files.begin(), list.files.end());
    if (!list.unknown.empty() || list.files.size() != 1 || !list.folders.empty()) {
      if (out_.unknown.empty())
        out_.unknown = list.unknown.empty() ? "its list \"" + listUrl + "\" is no local file"
                                            : list.unknown;
      return false;
    }
    std::ifstream in(list.files[0], std::ios::binary);
    if (!in) {
      out_.unknown = "its list \"" + listUrl + "\" cannot be read";
      return false;
    }
    *text = std::string(std::istreambuf_iterator<char>(in), {});
    text->resize(std::strlen(text->c_str()));  // FFmpeg's reader stops at a zero byte
    *path = list.files[0];
    return true;
  }

  // One name a line, each taken as FFmpeg's tokeniser takes it.
  void Concatf(const std::string& listUrl, int depth) {
    std::string text, path;
    if (listUrl.empty() || !ReadList(listUrl, depth, &text, &path)) return;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t first = text.find_first_not_of(" \n\t\r", pos);
      if (first == std::string::npos) break;
      const std::string entry = Token(text, &pos, "\r\n");
      if (pos < text.size()) ++pos;
      Resolve(entry, false, depth, false);
    }
  }

  // A playlist's entries are relative to the playlist; an entry after a stream line is itself
  // a playlist. Every entry line counts, also those FFmpeg would pass over.
  void Playlist(const std::string& listUrl, int depth) {
    std::string text, path;
    if (!ReadList(listUrl, depth, &text, &path)) return;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    bool variant = false;
    size_t pos = 0;
    while (pos < text.size() && out_.unknown.empty()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
      if (line.empty()) continue;
      if (line[0] == '#') {
        if (StartsWith(line, "#EXT-X-STREAM-INF:")) variant = true;
        continue;
      }
      const char* protocol = av::avio_find_protocol_name(line.c_str());
      const bool relative = protocol && std::strcmp(protocol, "file") == 0 &&
                            !StartsWith(line, "file:") && line[0] != '/';
      const std::string entry = relative && !folder.empty() ? folder + "/" + line : line;
      if (variant)
        Playlist(entry, depth + 1);
      else
        Resolve(entry, false, depth + 1, false);
      variant = false;
    }
  }

  // "tee:URL|[options]URL|...": every child is written.
  void Tee(const std::string& list, int depth) {
    size_t pos = 0;
    while (pos < list.size()) {
      std::string child = Token(list, &pos, "|");
      if (!child.empty() && child[0] == '[') {
        const size_t close = child.find(']');
        child = close == std::string::npos ? std::string() : child.substr(close + 1);
      }
      if (!child.empty()) Resolve(child, true, depth, false);
      if (pos < list.size() && list[pos] == '|') ++pos;
    }
  }

  TURLTargets& out_;
};

}  // namespace

TURLTargets URLTargets(const std::string& AURL, bool AWrite) {
  TURLTargets out;
  TResolver(out).Resolve(AURL, AWrite, 0, true);
  return out;
}

std::string NormalFilePath(const std::string& APath) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(APath, ec);
  if (ec) return APath;
  const std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : normal.string();
}

std::string FirstSharedFile(const TURLTargets& AWritten, const TURLTargets& ARead) {
  for (const std::string& written : AWritten.files) {
    if (written.empty()) continue;
    struct stat mine{};
    const bool exists = ::stat(written.c_str(), &mine) == 0;
    if (exists && !S_ISREG(mine.st_mode)) continue;
    const std::string normal = NormalFilePath(written);
    for (const std::string& read : ARead.files) {
      if (read.empty()) continue;
      struct stat theirs{};
      if (exists && ::stat(read.c_str(), &theirs) == 0 && theirs.st_dev == mine.st_dev &&
          theirs.st_ino == mine.st_ino)
        return written;
      if (NormalFilePath(read) == normal) return written;
    }
    for (const std::string& folder : ARead.folders) {
      if (folder.empty()) continue;
      const std::string inside = NormalFilePath(folder) + "/";
      if (normal.compare(0, inside.size(), inside) == 0) return written;
    }
  }
  return "";
}
