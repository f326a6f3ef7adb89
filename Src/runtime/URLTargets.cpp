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

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The text after `prefix` when s starts with it, else s.
std::string After(const std::string& s, const char* prefix) {
  return StartsWith(s, prefix) ? s.substr(std::strlen(prefix)) : s;
}

// The value of a playlist tag's URI="..." attribute; empty when it has none.
std::string UriAttribute(const std::string& line) {
  size_t at = line.find("URI=\"");
  while (at != std::string::npos && at > 0 && line[at - 1] != ':' && line[at - 1] != ',')
    at = line.find("URI=\"", at + 1);
  if (at == std::string::npos) return "";
  const size_t begin = at + 5;
  const size_t end = line.find('"', begin);
  return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The file that a name of the program's own protocol opens. Its hook serves every name whose
// scheme is "unicode", whatever word follows ("unicode:utf8:", "unicode:x:", "unicode:"), and
// cuts the name as the protocol itself does.
bool OwnProtocolPath(const std::string& url, std::string* path) {
  if (!StartsWith(url, "unicode:")) return false;
  *path = UnicodeProtocolPath(url);
  return true;
}

class TResolver {
 public:
  TResolver(TURLTargets& out, TNameKind kind = TNameKind::nkPlain) : out_(out), kind_(kind) {}

  void Resolve(const std::string& url, bool write, int depth, bool top) {
    if (!out_.unknown.empty()) return;
    if (depth > kMaxListDepth) {
      out_.unknown = "protocols nested too deep";
      return;
    }
    // The program's own names reach FFmpeg only through the format context's hooks, so only
    // a name that a format opens itself can be one.
    std::string own;
    if (top && OwnProtocolPath(url, &own)) {
      File(own);
      return;
    }
    const char* found = av::avio_find_protocol_name(url.c_str());
    if (!found) return;  // FFmpeg opens nothing by this name
    const std::string protocol = found;
    const int next = depth + 1;
    if (protocol == "file") {
      File(After(url, "file:"));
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

  // A playlist's entries are relative to the playlist; an entry after a stream line, and the
  // URI of a rendition or of an I-frame stream, is itself a playlist; the URI of every other
  // tag (a key, an initialisation section) is a file. Every entry counts, also those FFmpeg
  // would pass over.
  void Playlist(const std::string& listUrl, int depth) {
    std::string text, path;
    if (!ReadList(listUrl, depth, &text, &path)) return;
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
        const std::string uri = UriAttribute(line);
        if (uri.empty()) continue;
        const std::string entry = RelativeToList(uri, path);
        if (StartsWith(line, "#EXT-X-MEDIA:") || StartsWith(line, "#EXT-X-I-FRAME-STREAM-INF:"))
          Playlist(entry, depth + 1);
        else
          Resolve(entry, false, depth + 1, false);
        continue;
      }
      const std::string entry = RelativeToList(line, path);
      if (variant)
        Playlist(entry, depth + 1);
      else
        Resolve(entry, false, depth + 1, false);
      variant = false;
    }
  }

 private:
  void File(const std::string& path) {
    if (kind_ == TNameKind::nkPlain) {
      out_.files.push_back(path);
      return;
    }
    // A template that stands for one name is that file: it is then found by its identity,
    // and costs no comparison with every other file.
    TNamePattern names = MakeNamePattern(path, kind_);
    std::string one;
    if (names.Literal()) {
      for (const TNamePattern::TItem& item : names.items)
        for (size_t c = 1; c < 256; ++c)
          if (item.chars.test(c)) one += static_cast<char>(c);
      out_.files.push_back(one);
    } else {
      out_.patterns.push_back(std::move(names));
    }
    // A glob that matches nothing is opened under its own text, which its set need not hold
    // ("img[0-2].png").
    const std::string unmatched = UnmatchedGlobName(path, kind_);
    if (!unmatched.empty() && unmatched != one) out_.files.push_back(unmatched);
  }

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

  // One name a line, each taken as FFmpeg's tokeniser takes it.
  void Concatf(const std::string& listUrl, int depth) {
    std::string text, path;
    if (listUrl.empty() || !ReadList(listUrl, depth, &text, &path)) return;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t first = text.find_first_not_of(" \n\t\r", pos);
      if (first == std::string::npos) break;
      const std::string entry = NextToken(text, &pos, "\r\n");
      if (pos < text.size()) ++pos;
      TResolver(out_).Resolve(entry, false, depth, false);
    }
  }

  // "tee:URL|[options]URL|...": every child is written.
  void Tee(const std::string& list, int depth) {
    size_t pos = 0;
    while (pos < list.size()) {
      std::string child = NextToken(list, &pos, "|");
      if (!child.empty() && child[0] == '[') {
        const size_t close = child.find(']');
        child = close == std::string::npos ? std::string() : child.substr(close + 1);
      }
      if (!child.empty()) Resolve(child, true, depth, false);
      if (pos < list.size() && list[pos] == '|') ++pos;
    }
  }

  TURLTargets& out_;
  const TNameKind kind_;  // what the names at the end of the chain are
};

}  // namespace

TURLTargets URLTargets(const std::string& AURL, bool AWrite, TNameKind AKind) {
  TURLTargets out;
  TResolver(out, AKind).Resolve(AURL, AWrite, 0, true);
  return out;
}

void AddURLTargets(TURLTargets& AOut, const std::string& AURL, bool AWrite, TNameKind AKind,
                   int ADepth) {
  TResolver(AOut, AKind).Resolve(AURL, AWrite, ADepth, true);
}

bool ReadListText(TURLTargets& AOut, const std::string& AURL, int ADepth, std::string* AText,
                  std::string* APath) {
  return TResolver(AOut).ReadList(AURL, ADepth, AText, APath);
}

void AddPlaylistTargets(TURLTargets& AOut, const std::string& AURL, int ADepth) {
  TResolver(AOut).Playlist(AURL, ADepth);
}

std::string RelativeToList(const std::string& ARef, const std::string& AListPath) {
  const char* protocol = av::avio_find_protocol_name(ARef.c_str());
  const bool relative = protocol && std::strcmp(protocol, "file") == 0 &&
                        !StartsWith(ARef, "file:") && !ARef.empty() && ARef[0] != '/';
  const std::string folder = std::filesystem::path(AListPath).parent_path().string();
  return relative && !folder.empty() ? folder + "/" + ARef : ARef;
}

std::string NextToken(const std::string& AText, size_t* APos, const char* ATerminators) {
  const char* start = AText.c_str() + *APos;
  const char* cursor = start;
  char* token = av::av_get_token(&cursor, ATerminators);
  *APos += static_cast<size_t>(cursor - start);
  std::string out = token ? token : "";
  av::av_free(token);
  return out;
}

std::string NormalFilePath(const std::string& APath) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(APath, ec);
  if (ec) return APath;
  const std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : normal.string();
}

namespace {

// One name of a set as compared: its normal form as a pattern, and the file's identity when
// it is one existing file.
struct TComparedName {
  std::string shown;
  TNamePattern names;
  bool literal = true;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A pattern behind its normal folder, so that "a/../b%d" and "b%d" name the same files.
TNamePattern NormalPattern(const TNamePattern& p) {
  const TPatternFolder f = PatternFolder(p);
  return Rebased(p, NormalFilePath(f.folder.empty() ? "." : f.folder), f.rest);
}

// Adds `path` unless it exists and is no regular file (such files take any number of readers
// and writers).
void AddFile(std::vector<TComparedName>& out, const std::string& path, const std::string& shown) {
  if (path.empty()) return;
  TComparedName n;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
    n.exists = true;
    n.dev = st.st_dev;
    n.ino = st.st_ino;
  }
  n.shown = shown;
  n.names = MakeNamePattern(NormalFilePath(path), TNameKind::nkPlain);
  out.push_back(std::move(n));
}

// The files that exist now under a pattern whose names vary only in their last component: a
// link to one of them under another name is that file too.
void AddExisting(std::vector<TComparedName>& out, const TNamePattern& normal,
                 const std::string& shown) {
  const TPatternFolder f = PatternFolder(normal);
  if (f.varies_below || f.folder.empty()) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(f.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (PatternsMeet(normal, MakeNamePattern(path, TNameKind::nkPlain))) AddFile(out, path, shown);
  }
}

// Folders a walk may reach before it gives up and lets the pattern stand for every name.
constexpr size_t kMaxWalkedFolders = 4096;

// A pattern's items after its folder, cut at its plain "/" items; false when an item that
// varies may itself be a "/" (a strftime or brace field), which no walk can cut.
bool Components(const TNamePattern& p, size_t from, std::vector<TNamePattern>& out) {
  out.assign(1, {});
  for (size_t i = from; i < p.items.size(); ++i) {
    const TNamePattern::TItem& item = p.items[i];
    const bool literal = !item.repeat && item.chars.count() == 1;
    if (literal && item.chars.test('/')) {
      out.emplace_back();
      continue;
    }
    if (!literal && item.chars.test('/')) return false;
    out.back().items.push_back(item);
  }
  for (TNamePattern& c : out) c.kind = p.kind;
  return true;
}

// The name a component stands for when it varies nowhere.
bool LiteralText(const TNamePattern& c, std::string* text) {
  text->clear();
  for (const TNamePattern::TItem& item : c.items) {
    if (item.repeat || item.chars.count() != 1) return false;
    for (size_t k = 1; k < 256; ++k)
      if (item.chars.test(k)) *text += static_cast<char>(k);
  }
  return true;
}

// A pattern that varies in a folder ("a%d/../in.png", "l*/in.png" where "lnk" links to another
// folder) reaches files that its names do not show: the folders that exist now are walked one
// component at a time, as the kernel resolves them, and each file or set of files reached is
// compared under its normal path and identity.
void AddWalked(std::vector<TComparedName>& out, const TNamePattern& normal, const std::string& shown) {
  const TPatternFolder f = PatternFolder(normal);
  std::vector<TNamePattern> components;
  if (f.folder.empty() || !Components(normal, f.rest, components)) return;
  std::vector<std::string> folders{f.folder == "/" ? "" : f.folder};
  for (size_t c = 0; c + 1 < components.size() && !folders.empty(); ++c) {
    std::string literal;
    std::vector<std::string> next;
    for (const std::string& folder : folders) {
      if (LiteralText(components[c], &literal)) {
        next.push_back(folder + "/" + literal);
        continue;
      }
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder.empty() ? "/" : folder, ec), end;
           !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code dirEc;
        if (PatternsMeet(components[c], MakeNamePattern(name, TNameKind::nkPlain)) &&
            std::filesystem::is_directory(it->path(), dirEc))
          next.push_back(folder + "/" + name);
      }
    }
    folders = std::move(next);
    if (folders.size() > kMaxWalkedFolders) {
      // Too many to tell apart: the set stands for every name.
      TComparedName any;
      any.shown = shown;
      any.names.items.push_back({~std::bitset<256>(1), true});
      any.literal = false;
      out.push_back(std::move(any));
      return;
    }
  }
  std::string literal;
  for (const std::string& folder : folders) {
    if (LiteralText(components.back(), &literal)) {
      AddFile(out, folder + "/" + literal, shown);
      continue;
    }
    TComparedName n;
    n.shown = shown;
    n.names = Rebased(components.back(), NormalFilePath(folder.empty() ? "/" : folder), 0);
    n.literal = false;
    AddExisting(out, n.names, shown);
    out.push_back(std::move(n));
  }
}

std::vector<TComparedName> ComparedNames(const TURLTargets& t) {
  std::vector<TComparedName> out;
  for (const std::string& file : t.files) AddFile(out, file, file);
  for (const TNamePattern& p : t.patterns) {
    TComparedName n;
    n.shown = p.text;
    n.names = NormalPattern(p);
    n.literal = n.names.Literal();
    AddExisting(out, n.names, p.text);
    if (PatternFolder(n.names).varies_below) AddWalked(out, n.names, p.text);
    out.push_back(std::move(n));
  }
  // A folder stands for every name below it.
  for (const std::string& folder : t.folders) {
    if (folder.empty()) continue;
    TComparedName n;
    n.shown = folder;
    n.names = MakeNamePattern(NormalFilePath(folder) + "/", TNameKind::nkPlain);
    n.names.items.push_back({~std::bitset<256>(1), true});
    n.literal = false;
    out.push_back(std::move(n));
  }
  return out;
}

bool SameName(const TComparedName& a, const TComparedName& b) {
  if (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino) return true;
  if (a.literal && b.literal) return a.names.items.size() == b.names.items.size() &&
                                     PatternsMeet(a.names, b.names);
  return PatternsMeet(a.names, b.names);
}

}  // namespace

std::string FirstSharedFile(const TURLTargets& AWritten, const TURLTargets& ARead) {
  const std::vector<TComparedName> read = ComparedNames(ARead);
  if (read.empty()) return "";
  for (const TComparedName& written : ComparedNames(AWritten))
    for (const TComparedName& r : read)
      if (SameName(written, r)) return written.shown;
  return "";
}
