// Which files FFmpeg 5.1's formats that open files themselves read and write, format by
// format, as their options make them.
#include "Src/runtime/FormatTargets.h"

#include <pugixml.hpp>

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "Src/runtime/FFHandles.h"

namespace {

// A manifest that names more than this many files in all is not told but refused.
constexpr size_t kMaxManifestNames = 4096;

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// An option of an object with options (a demuxer's or a muxer's private context) as text;
// "" when it has none.
std::string OptionText(void* object, const char* name) {
  uint8_t* value = nullptr;
  if (!object || av::av_opt_get(object, name, 0, &value) < 0) return "";
  std::string out = value ? reinterpret_cast<const char*>(value) : "";
  av::av_free(value);
  return out;
}

// The folder part of a name as FFmpeg's writers cut it: up to the last "/", or "".
std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash + 1);
}

// The name without what follows its last "." (wherever that is, as the HLS writer cuts it).
std::string WithoutExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A muxer's private options as it will take them: a context of the format that nobody
// writes, with the output's options applied as the muxer applies them.
class TMuxerOptions {
 public:
  TMuxerOptions(const AVOutputFormat* format, const std::string& url, const AVDictionary* opts) {
    AVFormatContext* oc = nullptr;
    if (av::avformat_alloc_output_context2(&oc, format, nullptr, url.c_str()) >= 0) ctx_.reset(oc);
    if (!ctx_ || !ctx_->priv_data || !opts) return;
    ff::DictSlot copy;
    av::av_dict_copy(copy.Slot(), opts, 0);
    av::av_opt_set_dict(ctx_->priv_data, copy.Slot());
  }

  std::string Text(const char* name) const { return OptionText(Object(), name); }

  int64_t Int(const char* name) const {
    int64_t value = 0;
    if (!Object() || av::av_opt_get_int(Object(), name, 0, &value) < 0) return 0;
    return value;
  }

  // Whether the flags or choice option `name` holds the named constant.
  bool Has(const char* name, const char* constant) const {
    if (!Object()) return false;
    const AVOption* option = av::av_opt_find(Object(), name, nullptr, 0, 0);
    if (!option || !option->unit) return false;
    const AVOption* value = av::av_opt_find(Object(), constant, option->unit, 0, 0);
    if (!value) return false;
    const int64_t set = Int(name);
    return option->type == AV_OPT_TYPE_FLAGS ? (set & value->default_val.i64) != 0
                                             : set == value->default_val.i64;
  }

 private:
  void* Object() const { return ctx_ ? ctx_->priv_data : nullptr; }
  ff::OutputFormatPtr ctx_;
};

// "key=value:key=value" as FFmpeg parses a dictionary option.
void ParseDictionary(const std::string& text, AVDictionary** out) {
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string key = NextToken(text, &pos, "=");
    if (pos >= text.size() || text[pos] != '=') break;
    ++pos;
    const std::string value = NextToken(text, &pos, ":");
    if (!key.empty()) av::av_dict_set(out, key.c_str(), value.c_str(), 0);
    if (pos < text.size() && text[pos] == ':') ++pos;
  }
}

std::string DictValue(const AVDictionary* opts, const char* key) {
  const AVDictionaryEntry* e = av::av_dict_get(opts, key, nullptr, 0);
  return e && e->value ? e->value : "";
}

class TFormats {
 public:
  explicit TFormats(TURLTargets& out) : out_(out) {}

  // --- reading ----------------------------------------------------------------------------

  void Read(const std::string& format, const std::string& url, void* options, int depth) {
    if (!out_.unknown.empty()) return;
    if (depth > kMaxListDepth) {
      out_.unknown = "lists nested too deep";
      return;
    }
    if (format == "image2") {
      ReadPictures(url, options, depth);
    } else if (format == "concat") {
      ReadConcatList(url, depth);
    } else if (format == "hls") {
      AddPlaylistTargets(out_, url, depth);
    } else if (format == "dash") {
      ReadManifest(url, depth);
    } else if (format == "vobsub") {
      AddURLTargets(out_, url, false, TNameKind::nkPlain, depth);
      std::string sub = OptionText(options, "sub_name");
      if (sub.empty()) {
        // The index's name with ".sub" (or ".SUB") for its extension.
        const size_t dot = url.rfind('.');
        const std::string base = dot == std::string::npos ? url : url.substr(0, dot);
        AddURLTargets(out_, base + ".sub", false, TNameKind::nkPlain, depth);
        sub = base + ".SUB";
      }
      AddURLTargets(out_, sub, false, TNameKind::nkPlain, depth);
    } else if (format == "imf") {
      // A package's composition names assets beside its asset maps: their folders are read.
      ReadFolderOf(url, depth);
      const std::string maps = OptionText(options, "assetmaps");
      size_t pos = 0;
      while (pos < maps.size()) {
        const size_t comma = std::min(maps.find(',', pos), maps.size());
        ReadFolderOf(maps.substr(pos, comma - pos), depth);
        pos = comma + 1;
      }
    } else {
      AddURLTargets(out_, url, false, TNameKind::nkPlain, depth);
      if (StartsWith(format, "mov,") && options) {
        int64_t drefs = 0;
        av::av_opt_get_int(options, "enable_drefs", 0, &drefs);
        if (drefs) out_.unknown = "it reads the files its references name (-enable_drefs)";
      }
    }
  }

  // --- writing ----------------------------------------------------------------------------

  void Write(const AVOutputFormat* format, const std::string& url, const AVDictionary* opts,
             int depth) {
    if (!out_.unknown.empty()) return;
    if (depth > kMaxListDepth) {
      out_.unknown = "muxers nested too deep";
      return;
    }
    if (!(format->flags & AVFMT_NOFILE)) {
      AddURLTargets(out_, url, true, TNameKind::nkPlain, depth);
      return;
    }
    const std::string name = format->name;
    const TMuxerOptions o(format, url, opts);
    if (name == "image2") {
      WritePictures(url, o, depth);
    } else if (name == "segment" || name == "stream_segment,ssegment") {
      // A name without a number is refused before anything is written.
      if (o.Int("strftime"))
        Written(url, TNameKind::nkStrftime, depth);
      else if (av::av_filename_number_test(url.c_str()))
        Written(url, TNameKind::nkSequence, depth);
      WrittenWithTemporary(o.Text("segment_list"), TNameKind::nkPlain, depth);
      Written(o.Text("segment_header_filename"), TNameKind::nkPlain, depth);
    } else if (name == "tee") {
      WriteTee(url, depth);
    } else if (name == "fifo") {
      ff::DictSlot inner;
      ParseDictionary(DictValue(opts, "format_opts"), inner.Slot());
      WriteAs(o.Text("fifo_format"), url, inner.Get(), depth);
    } else if (name == "hls") {
      WriteHls(url, o, depth);
    } else if (name == "dash") {
      WriteDash(url, o, depth);
    } else if (name == "hds" || name == "smoothstreaming") {
      // Both make the named folder and write every file of theirs inside it.
      TURLTargets folder;
      AddURLTargets(folder, url, true, TNameKind::nkPlain, depth);
      out_.folders.insert(out_.folders.end(), folder.files.begin(), folder.files.end());
      out_.files.insert(out_.files.end(), folder.files.begin(), folder.files.end());
    } else if (name == "webm_chunk") {
      if (av::av_filename_number_test(url.c_str())) Written(url, TNameKind::nkSequence, depth);
      Written(o.Text("header"), TNameKind::nkPlain, depth);
    } else if (name == "null" || name == "fifo_test" || name == "rtsp" || name == "sap") {
      // A test sink, or a network session.
    } else {
      out_.unknown = "its muxer \"" + name + "\" writes files of its own";
    }
  }

 private:
  void ReadFolderOf(const std::string& url, int depth) {
    TURLTargets file;
    AddURLTargets(file, url, false, TNameKind::nkPlain, depth);
    out_.files.insert(out_.files.end(), file.files.begin(), file.files.end());
    for (const std::string& f : file.files) {
      const std::string folder = std::filesystem::path(f).parent_path().string();
      out_.folders.push_back(folder.empty() ? "." : folder);
    }
  }

  // The image reader's pattern as its pattern_type takes it: glob_sequence (0, and the unset
  // 4, which a reader of a name takes for it), glob (1), sequence (2) or none (3).
  void ReadPictures(const std::string& url, void* options, int depth) {
    int64_t type = 4;
    if (options) av::av_opt_get_int(options, "pattern_type", 0, &type);
    const TNameKind kind = type == 1   ? TNameKind::nkGlob
                           : type == 2 ? TNameKind::nkSequence
                           : type == 3 ? TNameKind::nkPlain
                                       : TNameKind::nkGlobSequence;
    ReadPictureNames(url, kind, depth);
  }

  // The format's options (a filter's format_opts) may choose any pattern type.
 public:
  // `held`: the files already held for the name read plainly.
  void ReadPicturesOfAnyType(const std::string& url, int depth,
                             const std::vector<std::string>& held = {}) {
    TURLTargets names;
    // A name without a character that any type reads otherwise is the one file under each.
    const bool plain = url.find_first_of("%*?[]{}\\") == std::string::npos;
    for (TNameKind kind : {TNameKind::nkGlobSequence, TNameKind::nkGlob, TNameKind::nkSequence,
                           TNameKind::nkPlain})
      if (!plain || kind == TNameKind::nkPlain) AddPictureNames(names, url, kind, depth);
    // Most names are the same file under every type: it is held once.
    std::vector<std::string> files;
    for (const std::string& file : names.files)
      if (std::find(files.begin(), files.end(), file) == files.end() &&
          std::find(held.begin(), held.end(), file) == held.end())
        files.push_back(file);
    names.files = std::move(files);
    Merge(out_, names);
  }

 private:
  // Every name the image reader may open for `url` read as `kind`. It keeps the name, and
  // makes each name to open, in 1024 bytes: a name that may grow past them cannot be told. A
  // glob's names are every name it may match, the text itself when it matches nothing, and
  // the names glob(3) hands back now, each opened as a name of its own (a match such as
  // "file:x.png" in a folder "file:" reaches another file than the one it names). A ".y"
  // name reads two planes beside each picture: the name with its last character "U" or "V".
  void ReadPictureNames(const std::string& url, TNameKind kind, int depth) {
    TURLTargets names;
    AddPictureNames(names, url, kind, depth);
    Merge(out_, names);
  }

  static void AddPictureNames(TURLTargets& names, const std::string& url, TNameKind kind,
                              int depth) {
    if (!names.unknown.empty()) return;
    if (MayOutgrowPictureName(url, kind, 0)) {
      names.unknown = "its picture names may be longer than FFmpeg's image reader keeps";
      return;
    }
    const size_t firstFile = names.files.size(), firstPattern = names.patterns.size();
    AddURLTargets(names, url, false, kind, depth);
    // glob(3) hands a text without its special characters back as it stands.
    const std::string glob = UnmatchedGlobName(url, kind);
    if (glob.find_first_of("*?[{\\") != std::string::npos) AddGlobbedNow(names, glob, depth);
    if (EndsWithNoCase(url, ".y")) {
      const std::vector<std::string> files(names.files.begin() + static_cast<long>(firstFile),
                                           names.files.end());
      const std::vector<TNamePattern> patterns(
          names.patterns.begin() + static_cast<long>(firstPattern), names.patterns.end());
      for (char plane : {'U', 'V'}) {
        for (const std::string& file : files)
          if (!file.empty()) names.files.push_back(file.substr(0, file.size() - 1) + plane);
        for (const TNamePattern& pattern : patterns)
          names.patterns.push_back(WithLastCharAs(pattern, plane));
      }
    }
  }

  // Whether a name the image reader or writer makes of `url` may not fit the 1024 bytes it
  // makes it in (`extra` bytes more for a temporary name): a number adds up to 19 digits, a
  // glob's quoting a backslash a character (the reader stops a byte short for it).
  static bool MayOutgrowPictureName(const std::string& url, TNameKind kind, size_t extra) {
    constexpr size_t kKept = 1023;
    const std::string glob = UnmatchedGlobName(url, kind);
    if (!glob.empty() && glob.size() > kKept - 1) return true;
    size_t longest = url.size() + extra;
    if (kind == TNameKind::nkSequence || kind == TNameKind::nkGlobSequence ||
        kind == TNameKind::nkSequenceMany)
      longest += 19 * static_cast<size_t>(std::count(url.begin(), url.end(), '%'));
    return longest > kKept;
  }

  // The names glob(3) hands back for `glob` now, as the image reader calls it, that the
  // pattern's names do not already hold as they stand.
  static void AddGlobbedNow(TURLTargets& names, const std::string& glob, int depth) {
    glob_t found{};
    if (::glob(glob.c_str(), GLOB_NOCHECK | GLOB_BRACE | GLOB_NOMAGIC, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string name = found.gl_pathv[i];
        TURLTargets one;
        AddURLTargets(one, name, false, TNameKind::nkPlain, depth);
        const bool held =
            one.unknown.empty() && one.patterns.empty() && one.folders.empty() &&
            one.files.size() == 1 && one.files[0] == name &&
            (std::find(names.files.begin(), names.files.end(), name) != names.files.end() ||
             std::any_of(names.patterns.begin(), names.patterns.end(), [&](const TNamePattern& p) {
               return PatternsMeet(p, MakeNamePattern(name, TNameKind::nkPlain));
             }));
        if (!held) Merge(names, one);
      }
    }
    globfree(&found);
  }

  // Adds what `t` reaches to `into`; the first reason that something cannot be told stays.
  static void Merge(TURLTargets& into, const TURLTargets& t) {
    into.files.insert(into.files.end(), t.files.begin(), t.files.end());
    into.patterns.insert(into.patterns.end(), t.patterns.begin(), t.patterns.end());
    into.folders.insert(into.folders.end(), t.folders.begin(), t.folders.end());
    if (into.unknown.empty()) into.unknown = t.unknown;
  }

  // "file NAME" lines, each relative to the list unless it names its protocol; every entry is
  // read as whatever it is (a list, a playlist, a picture pattern).
  void ReadConcatList(const std::string& url, int depth) {
    std::string text, path;
    if (!ReadListText(out_, url, depth, &text, &path)) return;
    size_t pos = 0;
    while (pos < text.size() && out_.unknown.empty()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      size_t p = line.find_first_not_of(" \t\r");
      if (p == std::string::npos || line[p] == '#') continue;
      const size_t after = line.find_first_of(" \t\r", p);
      const std::string keyword = line.substr(p, after == std::string::npos ? std::string::npos : after - p);
      p = after == std::string::npos ? line.size() : line.find_first_not_of(" \t\r", after);
      if (p == std::string::npos) p = line.size();
      if (keyword == "file") {
        const std::string entry = NextToken(line, &p, " \t\r\n");
        if (!entry.empty()) ReadEntry(EntryURL(entry, path), depth + 1);
      } else if (keyword == "option") {
        const std::string key = NextToken(line, &p, " \t\r\n");
        p = std::min(line.find_first_not_of(" \t\r", p), line.size());
        const std::string value = NextToken(line, &p, " \t\r\n");
        if (key == "enable_drefs" && value != "0")
          out_.unknown = "an entry of its list reads the files its references name";
      }
    }
  }

  // An entry that names its protocol stands as it is; any other is relative to the list.
  static std::string EntryURL(const std::string& entry, const std::string& listPath) {
    const char* protocol = av::avio_find_protocol_name(entry.c_str());
    if (protocol && StartsWith(entry, protocol)) {
      const char next = entry[std::strlen(protocol)];
      if (next == ':' || next == ',') return entry;
    }
    return RelativeToList(entry, listPath);
  }

  // An entry is opened by probing: by its name a picture pattern, by its first bytes a list,
  // a playlist or a manifest. Every reading that may apply counts.
 public:
  void ReadEntry(const std::string& url, int depth) {
    TURLTargets direct;
    AddURLTargets(direct, url, false, TNameKind::nkPlain, depth);
    out_.files.insert(out_.files.end(), direct.files.begin(), direct.files.end());
    out_.folders.insert(out_.folders.end(), direct.folders.begin(), direct.folders.end());
    if (!direct.unknown.empty()) {
      out_.unknown = direct.unknown;
      return;
    }
    // Probing takes a name for pictures by FFmpeg's own list of picture extensions, which
    // is longer than the program's; an "option pattern_type" line may choose any type.
    ReadPicturesOfAnyType(url, depth, direct.files);
    for (const std::string& file : direct.files) {
      const std::string head = Head(file);
      if (StartsWith(head, "ffconcat version 1.0"))
        ReadConcatList(file, depth + 1);
      else if (StartsWith(head, "#EXTM3U"))
        AddPlaylistTargets(out_, file, depth + 1);
      else if (head.find("<MPD") != std::string::npos)
        ReadManifest(file, depth + 1);
      else if (StartsWith(head, "# VobSub index file"))
        Read("vobsub", file, nullptr, depth + 1);
    }
  }


 private:
  // The first bytes of a file, as a format's probe sees them.
  static std::string Head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
  }

  // Every segment, initialisation and index a DASH manifest names, under each base it may be
  // taken against: the manifest's folder, and each BaseURL as it stands or within that folder
  // (FFmpeg's reader takes the innermost BaseURL given). Template fields stand for any text.
  void ReadManifest(const std::string& url, int depth) {
    std::string text, path;
    if (!ReadListText(out_, url, depth, &text, &path)) return;
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) {
      out_.unknown = "its manifest \"" + url + "\" cannot be read";
      return;
    }
    std::set<std::string> bases{FolderOf(path)}, refs, baseFiles;
    for (const pugi::xpath_node& n : doc.select_nodes("//*")) {
      const pugi::xml_node node = n.node();
      const std::string element = node.name();
      auto local = element.substr(element.find(':') == std::string::npos ? 0 : element.find(':') + 1);
      if (local == "BaseURL") {
        std::string base = node.text().get();
        const size_t b = base.find_first_not_of(" \t\r\n");
        const size_t e = base.find_last_not_of(" \t\r\n");
        base = b == std::string::npos ? "" : base.substr(b, e - b + 1);
        if (base.empty()) continue;
        for (const std::string& form : {base, RelativeToList(base, path)}) {
          baseFiles.insert(form);
          bases.insert(form.back() == '/' ? form : form + "/");
          bases.insert(FolderOf(form));
        }
        continue;
      }
      for (const char* attribute : {"media", "initialization", "index", "sourceURL", "bitstreamSwitching"}) {
        const pugi::xml_attribute a = node.attribute(attribute);
        if (a && *a.value() && !(std::strcmp(attribute, "bitstreamSwitching") == 0 &&
                                  (std::strcmp(a.value(), "true") == 0 || std::strcmp(a.value(), "false") == 0)))
          refs.insert(a.value());
      }
    }
    if (bases.size() * refs.size() + baseFiles.size() > kMaxManifestNames) {
      out_.unknown = "its manifest \"" + url + "\" names too many files";
      return;
    }
    for (const std::string& file : baseFiles)
      AddURLTargets(out_, file, false, TNameKind::nkTemplate, depth + 1);
    for (const std::string& ref : refs) {
      const char* protocol = av::avio_find_protocol_name(ref.c_str());
      const bool absolute = ref[0] == '/' || (protocol && std::strcmp(protocol, "file") != 0) ||
                            StartsWith(ref, "file:");
      if (absolute) {
        AddURLTargets(out_, ref, false, TNameKind::nkTemplate, depth + 1);
        continue;
      }
      for (const std::string& base : bases)
        AddURLTargets(out_, base + ref, false, TNameKind::nkTemplate, depth + 1);
    }
  }

  // The image writer: one name (-update), a strftime name (-strftime), else numbered names,
  // each also as the temporary file of -atomic_writing; a ".y" name writes its planes to
  // ".U", ".V" and ".A".
  void WritePictures(const std::string& url, const TMuxerOptions& o, int depth) {
    const TNameKind kind = o.Int("update")     ? TNameKind::nkPlain
                           : o.Int("strftime") ? TNameKind::nkStrftime
                                               : TNameKind::nkSequenceMany;
    // A strftime name that does not fit is refused by the writer itself.
    if (kind != TNameKind::nkStrftime &&
        MayOutgrowPictureName(url, kind, o.Int("atomic_writing") ? 4 : 0)) {
      out_.unknown = "its picture names may be longer than FFmpeg's image writer keeps";
      return;
    }
    std::vector<std::string> names{url};
    if (EndsWithNoCase(url, ".y"))
      for (char plane : {'U', 'V', 'A'}) names.push_back(url.substr(0, url.size() - 1) + plane);
    for (const std::string& name : names) {
      Written(name, kind, depth);
      if (o.Int("atomic_writing")) Written(name + ".tmp", kind, depth);
    }
  }

  // "[key=value:...]name|...": each slave is a muxer of its own ("f", else guessed from its
  // name) with the other keys for its options.
  void WriteTee(const std::string& url, int depth) {
    size_t pos = 0;
    while (pos < url.size() && out_.unknown.empty()) {
      const std::string slave = NextToken(url, &pos, "|");
      if (pos < url.size() && url[pos] == '|') ++pos;
      ff::DictSlot options;
      std::string name = slave;
      if (!slave.empty() && slave[0] == '[') {
        size_t p = 1;
        bool parsed = true;
        while (p < slave.size() && slave[p] != ']') {
          p = slave.find_first_not_of(" \t\r\n", p);
          const size_t keyEnd = p == std::string::npos ? p : slave.find_first_not_of(
              "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/.", p);
          if (keyEnd == std::string::npos) {
            parsed = false;
            break;
          }
          const std::string key = slave.substr(p, keyEnd - p);
          p = slave.find_first_not_of(" \t\r\n", keyEnd);
          if (p == std::string::npos || slave[p] != '=') {
            parsed = false;
            break;
          }
          ++p;
          const std::string value = NextToken(slave, &p, ":]");
          av::av_dict_set(options.Slot(), key.c_str(), value.c_str(), 0);
          if (p < slave.size() && slave[p] == ':') ++p;
        }
        if (!parsed || p >= slave.size()) continue;  // the tee refuses it before writing
        name = slave.substr(p + 1);
      }
      const std::string format = DictValue(options.Get(), "f");
      av::av_dict_set(options.Slot(), "f", nullptr, 0);
      WriteAs(format, name, options.Get(), depth + 1);
    }
  }

  // A muxer named by `format`, or the one FFmpeg guesses from the name.
  void WriteAs(const std::string& format, const std::string& url, const AVDictionary* opts,
               int depth) {
    const AVOutputFormat* f = format.empty() ? av::av_guess_format(nullptr, url.c_str(), nullptr)
                                             : av::av_guess_format(format.c_str(), nullptr, nullptr);
    if (f)
      Write(f, url, opts, depth + 1);
    else if (format.empty())
      AddURLTargets(out_, url, true, TNameKind::nkPlain, depth + 1);
    // A format name FFmpeg does not know writes nothing: the output fails first.
  }

  // The playlist, its segments (named by -hls_segment_filename, else after the playlist), the
  // fMP4 initialisation section beside the playlist, the master playlist, the key of -hls_enc,
  // and the subtitle playlist and segments; names may hold "%v" for the variant and each may be
  // written through a temporary file.
  void WriteHls(const std::string& url, const TMuxerOptions& o, int depth) {
    const bool strftime = o.Int("strftime") != 0;
    const bool fmp4 = o.Has("hls_segment_type", "fmp4");
    const std::string ext = fmp4 ? ".m4s" : ".ts";
    const std::string base = WithoutExtension(url);
    const TNameKind kind = strftime ? TNameKind::nkStrftime : TNameKind::nkStreamName;
    WrittenWithTemporary(url, TNameKind::nkStreamName, depth);
    std::string segments = o.Text("hls_segment_filename");
    if (segments.empty())
      segments = base + (o.Has("hls_flags", "single_file") ? "" : strftime ? "-%s" : "%d") + ext;
    WrittenWithTemporary(segments, kind, depth);
    if (fmp4) {
      const std::string init = o.Text("hls_fmp4_init_filename");
      const std::string variants = WithoutExtension(init) + "_%v" +
                                   (init.rfind('.') == std::string::npos ? "" : init.substr(init.rfind('.')));
      for (const std::string& name : {init, variants}) {
        WrittenWithTemporary(name, TNameKind::nkStreamName, depth);
        WrittenWithTemporary(FolderOf(url) + name, TNameKind::nkStreamName, depth);
      }
    }
    const std::string master = o.Text("master_pl_name");
    if (!master.empty()) {
      std::string folder = FolderOf(url);
      WrittenWithTemporary(folder + master, TNameKind::nkStreamName, depth);
      // A playlist in a folder per variant puts the master playlist above those folders.
      while (folder.find("%v") != std::string::npos) {
        folder = FolderOf(folder.substr(0, folder.size() - 1));
        WrittenWithTemporary(folder + master, TNameKind::nkStreamName, depth);
      }
    }
    if (o.Int("hls_enc") && o.Text("hls_key_info_file").empty())
      WrittenWithTemporary(url + ".key", TNameKind::nkStreamName, depth);
    WrittenWithTemporary(base + "_vtt.m3u8", TNameKind::nkStreamName, depth);
    WrittenWithTemporary(o.Text("hls_subtitle_path"), TNameKind::nkStreamName, depth);
    WrittenWithTemporary(base + (strftime ? "-%s" : "%d") + ".vtt", kind, depth);
  }

  // The manifest and, in its folder, the initialisation and media segments (or the one file
  // of -single_file) from their templates, and the HLS playlists of -hls_playlist.
  // The muxer fills its templates in the names alone: the folder (and the manifest's own name
  // in a single file's name) stand as they are, "$" and "%" too.
  void WriteDash(const std::string& url, const TMuxerOptions& o, int depth) {
    const std::string folder = FolderOf(url);
    const std::string templateFolder = LiteralInTemplate(folder, TNameKind::nkTemplate);
    WrittenWithTemporary(url, TNameKind::nkPlain, depth);
    std::vector<std::string> names;
    const std::string single = o.Text("single_file_name");
    if (!single.empty())
      names.push_back(single);
    else if (o.Int("single_file"))
      names.push_back(LiteralInTemplate(WithoutExtension(url.substr(folder.size())), TNameKind::nkTemplate) +
                      "-stream$RepresentationID$.$ext$");
    else
      names = {o.Text("init_seg_name"), o.Text("media_seg_name")};
    for (const std::string& name : names)
      if (!name.empty()) WrittenWithTemporary(templateFolder + name, TNameKind::nkTemplate, depth);
    if (o.Int("hls_playlist")) {
      WrittenWithTemporary(LiteralInTemplate(folder, TNameKind::nkSequence) + "media_%d.m3u8",
                           TNameKind::nkSequence, depth);
      WrittenWithTemporary(folder + o.Text("hls_master_name"), TNameKind::nkPlain, depth);
    }
  }

  void Written(const std::string& name, TNameKind kind, int depth) {
    if (!name.empty()) AddURLTargets(out_, name, true, kind, depth + 1);
  }

  // The streaming writers write many of their files under the name + ".tmp" first.
  void WrittenWithTemporary(const std::string& name, TNameKind kind, int depth) {
    if (name.empty()) return;
    Written(name, kind, depth);
    Written(name + ".tmp", kind, depth);
  }

  TURLTargets& out_;
};

}  // namespace

TURLTargets InputTargets(const AVFormatContext* AInput) {
  TURLTargets out;
  if (!AInput || !AInput->iformat || !AInput->url) return out;
  TFormats(out).Read(AInput->iformat->name, AInput->url, AInput->priv_data, 0);
  return out;
}

TURLTargets MediaTargets(const std::string& AURL, const std::string& AFormat) {
  TURLTargets out;
  const AVInputFormat* format = AFormat.empty() ? nullptr : av::av_find_input_format(AFormat.c_str());
  if (format && std::strcmp(format->name, "image2") == 0)
    TFormats(out).ReadPicturesOfAnyType(AURL, 0);
  else if (format)
    TFormats(out).Read(format->name, AURL, nullptr, 0);
  else if (AFormat.empty())
    TFormats(out).ReadEntry(AURL, 0);
  // A format name FFmpeg does not know opens nothing: the filter fails first.
  return out;
}

TURLTargets OutputTargets(const AVOutputFormat* AFormat, const std::string& AURL,
                          const AVDictionary* AOptions) {
  TURLTargets out;
  if (!AFormat) return out;
  TFormats(out).Write(AFormat, AURL, AOptions, 0);
  return out;
}
