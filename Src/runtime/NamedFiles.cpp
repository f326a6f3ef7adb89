// Which files FFmpeg 5.1's filters and the two-pass logs open by name. The filters' file
// options were found by going through every filter's private options at run time and sorting
// each text option by its documented meaning.
#include "Src/runtime/NamedFiles.h"

#include <algorithm>
#include <cstring>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FormatTargets.h"

namespace {

enum class TRole {
  kRead,        // a file read whole or as it goes
  kReadFolder,  // a folder whose files may all be read (fonts, acoustic models)
  kReadMedia,   // media opened like an input (the source filters), by "format_name"
  kWritten,     // a file written; "-" stands for the standard output
  kWrittenMany, // a file written per input: a "%d" in its name numbers them
};

struct TFileOption {
  const char* filter;
  const char* option;
  TRole role;
  bool protocols;  // opened through FFmpeg's protocols, else with the C library
};

// Plugin paths (ladspa "file", lv2 "plugin", frei0r "filter_name") load code and are no data
// file of the job; fontconfig names (drawtext and showcqt "font") and model input and output
// names (dnn_*, sr, derain "input"/"output") name no file at all.
constexpr TFileOption kFileOptions[] = {
    {"movie", "filename", TRole::kReadMedia, true},
    {"amovie", "filename", TRole::kReadMedia, true},
    {"subtitles", "filename", TRole::kRead, true},
    {"subtitles", "fontsdir", TRole::kReadFolder, false},
    {"ass", "filename", TRole::kRead, false},
    {"ass", "fontsdir", TRole::kReadFolder, false},
    {"sendcmd", "filename", TRole::kRead, false},
    {"asendcmd", "filename", TRole::kRead, false},
    {"lut3d", "file", TRole::kRead, false},
    {"lut1d", "file", TRole::kRead, false},
    {"curves", "psfile", TRole::kRead, false},
    {"selectivecolor", "psfile", TRole::kRead, false},
    {"arnndn", "model", TRole::kRead, false},
    {"asr", "hmm", TRole::kReadFolder, false},
    {"asr", "lm", TRole::kRead, false},
    {"dnn_classify", "model", TRole::kRead, false},
    {"dnn_classify", "labels", TRole::kRead, false},
    {"dnn_detect", "model", TRole::kRead, false},
    {"dnn_detect", "labels", TRole::kRead, false},
    {"dnn_processing", "model", TRole::kRead, false},
    {"sr", "model", TRole::kRead, false},
    {"derain", "model", TRole::kRead, false},
    {"drawtext", "fontfile", TRole::kRead, false},
    {"drawtext", "textfile", TRole::kRead, false},
    {"showcqt", "fontfile", TRole::kRead, false},
    {"showcqt", "axisfile", TRole::kRead, true},
    {"fieldhint", "hint", TRole::kRead, false},
    {"find_rect", "object", TRole::kRead, true},
    {"cover_rect", "cover", TRole::kRead, true},
    {"removelogo", "filename", TRole::kRead, true},
    {"nnedi", "weights", TRole::kRead, false},
    {"sofalizer", "sofa", TRole::kRead, false},
    {"flite", "textfile", TRole::kRead, false},
    {"libplacebo", "custom_shader_path", TRole::kRead, false},
    {"program_opencl", "source", TRole::kRead, false},
    {"openclsrc", "source", TRole::kRead, false},
    {"xfade_opencl", "source", TRole::kRead, false},
    {"cellauto", "filename", TRole::kRead, false},
    {"life", "filename", TRole::kRead, false},
    {"vidstabtransform", "input", TRole::kRead, false},
    {"psnr", "stats_file", TRole::kWritten, false},
    {"ssim", "stats_file", TRole::kWritten, false},
    {"vmafmotion", "stats_file", TRole::kWritten, false},
    {"metadata", "file", TRole::kWritten, true},
    {"ametadata", "file", TRole::kWritten, true},
    {"signature", "filename", TRole::kWrittenMany, false},
    {"vidstabdetect", "result", TRole::kWritten, false},
    {"deshake", "filename", TRole::kWritten, false},
    {"firequalizer", "dumpfile", TRole::kWritten, false},
    {"curves", "plot", TRole::kWritten, false},
    {"paletteuse", "debug_kdtree", TRole::kWritten, false},
    {"asr", "logfn", TRole::kWritten, false},
};

// Text options whose help speaks of a file or a path but that name no data file of the job.
constexpr const char* kNoFileOptions[][2] = {
    {"ladspa", "file"},         // a plugin library: code the user asked to load
    {"lv2", "plugin"},          // a plugin's URI
    {"frei0r", "filter_name"},  // a plugin library
    {"frei0r_src", "filter_name"},
    {"xfade_opencl", "kernel"},  // a kernel's name within its source file
    {"program_opencl", "kernel"},
    {"openclsrc", "kernel"},
    {"drawtext", "font"},  // a fontconfig pattern
    {"showcqt", "font"},
};

// Filters that send commands to the graph's filters while it runs, from a list or a socket.
constexpr const char* kCommandSources[] = {"sendcmd", "asendcmd", "zmq", "azmq"};

// A filter's private options in their order, for the values given without their names.
const AVOption* Options(const AVFilter* f) {
  return f && f->priv_class ? f->priv_class->option : nullptr;
}

// FFmpeg's key characters: a key is a run of them followed by "=".
bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == '.';
}

constexpr const char* kBlanks = " \n\t\r";

size_t SkipBlanks(const std::string& s, size_t pos) {
  return std::min(s.find_first_not_of(kBlanks, pos), s.size());
}

// The key of "key=value" at *APos as FFmpeg's option parser finds it: blanks, a run of key
// characters (none is a key too, the empty one), blanks, "="; *APos moves past the "=". False,
// with *APos where it was, when no "=" follows.
bool ReadKey(const std::string& args, size_t* pos, std::string* key) {
  const size_t start = SkipBlanks(args, *pos);
  size_t end = start;
  while (end < args.size() && IsKeyChar(args[end])) ++end;
  const size_t eq = SkipBlanks(args, end);
  if (eq >= args.size() || args[eq] != '=') return false;
  *key = args.substr(start, end - start);
  *pos = eq + 1;
  return true;
}

// The value each private option takes from "args", by its offset (which its aliases share):
// values without a key go to the options in their order until the first key, as the filter's
// initialisation takes them.
std::vector<std::pair<int, std::string>> ParseArgs(const AVFilter* f, const std::string& args) {
  std::vector<std::pair<int, std::string>> out;
  const AVOption* options = Options(f);
  if (!options) return out;
  const AVClass* cls = f->priv_class;
  const AVOption* next = options;
  int lastOffset = -1;
  size_t pos = 0;
  while (pos < args.size()) {
    const AVOption* shorthand = nullptr;
    while (next && next->name) {
      const AVOption* o = next++;
      if (o->type == AV_OPT_TYPE_CONST || o->offset == lastOffset) continue;
      lastOffset = o->offset;
      shorthand = o;
      break;
    }
    std::string key;
    const bool keyed = ReadKey(args, &pos, &key);
    if (!keyed && !shorthand) break;  // the filter refuses the arguments before it opens anything
    const std::string value = NextToken(args, &pos, ":");
    if (pos < args.size()) ++pos;
    const AVOption* o = shorthand;
    if (keyed) {
      next = nullptr;  // no value without a key after one with a key
      o = key.empty() ? nullptr : av::av_opt_find(&cls, key.c_str(), nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
    }
    if (o && o->type != AV_OPT_TYPE_CONST) out.emplace_back(o->offset, value);
  }
  return out;
}

// The option named `name` of the filter's private options.
const AVOption* Named(const AVFilter* f, const char* name) {
  const AVClass* cls = f->priv_class;
  return cls ? av::av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) : nullptr;
}

// The option's value: the last one given, else its default.
std::string Value(const AVFilter* f, const std::vector<std::pair<int, std::string>>& given,
                  const char* name, bool* set = nullptr) {
  const AVOption* o = Named(f, name);
  if (set) *set = false;
  if (!o) return "";
  std::string value = o->type == AV_OPT_TYPE_STRING && o->default_val.str ? o->default_val.str : "";
  for (const auto& [offset, text] : given)
    if (offset == o->offset) {
      value = text;
      if (set) *set = true;
    }
  return value;
}

void AddFile(TNamedFiles& out, const TFileOption& fo, const std::string& value,
             const std::string& mediaFormat, const std::string& origin) {
  if (value.empty()) return;
  TNamedFile file;
  file.name = value;
  file.origin = origin;
  const bool written = fo.role == TRole::kWritten || fo.role == TRole::kWrittenMany;
  if (written && value == "-") return;  // the standard output
  switch (fo.role) {
    case TRole::kReadMedia:
      file.targets = MediaTargets(value, mediaFormat);
      break;
    case TRole::kReadFolder:
      file.targets.folders.push_back(value);
      break;
    case TRole::kWrittenMany:
      file.targets.files.push_back(value);
      if (av::av_filename_number_test(value.c_str()))
        file.targets.patterns.push_back(MakeNamePattern(value, TNameKind::nkSequence));
      break;
    default:
      if (fo.protocols)
        file.targets = URLTargets(value, written);
      else
        file.targets.files.push_back(value);
  }
  (written ? out.written : out.read).push_back(std::move(file));
}

void Untold(TNamedFiles& out, const std::string& instance) {
  if (!out.unknown.empty()) return;
  out.unknown = "a command may give it another file while it runs";
  out.unknown_name = instance;
}

// One filter of a graph, "name[@id]" with its arguments.
void AddFilter(TNamedFiles& out, const std::string& instance, const std::string& args,
               bool commands) {
  const std::string name = instance.substr(0, instance.find('@'));
  const AVFilter* f = av::avfilter_get_by_name(name.c_str());
  if (!f) return;  // FFmpeg's parser gives up here, before the filter is made
  // Two instances of one filter are two writers: each opens its file for itself.
  out.filters.push_back(name);
  const long instances = std::count(out.filters.begin(), out.filters.end(), name);
  const std::string origin =
      "filter " + name + (instances > 1 ? " (instance " + std::to_string(instances) + ")" : "");
  const auto given = ParseArgs(f, args);
  for (const TFileOption& fo : kFileOptions) {
    if (name != fo.filter) continue;
    const std::string format = fo.role == TRole::kReadMedia ? Value(f, given, "format_name") : "";
    AddFile(out, fo, Value(f, given, fo.option), format, origin);
    const AVOption* o = Named(f, fo.option);
    if (commands && o && (o->flags & AV_OPT_FLAG_RUNTIME_PARAM)) Untold(out, instance);
  }
  // drawtext takes a whole new set of options, files too, by its "reinit" command.
  if (commands && name == "drawtext") Untold(out, instance);
}

struct TParsedFilter {
  std::string instance, args;
};

// A link label "[name]" at *APos, its name a token as FFmpeg reads it (escapes and quotes
// taken), then the blanks after it. False where FFmpeg's parser refuses it: an empty name, no
// closing bracket.
bool SkipLinkLabel(const std::string& graph, size_t* pos) {
  size_t p = *pos + 1;
  const std::string name = NextToken(graph, &p, "]");
  if (name.empty() || p >= graph.size() || graph[p] != ']') return false;
  *pos = SkipBlanks(graph, p + 1);
  return true;
}

// The filters of a graph description in their order, as avfilter_graph_parse2 takes it apart:
// labels, "name[@id]", "=" and the arguments, labels, then "," or ";". That parser creates and
// initialises each filter, opening its files, before it reads on; false where it gives up,
// with the filters before that point in `filters`.
bool SplitGraph(const std::string& graph, std::vector<TParsedFilter>& filters) {
  size_t pos = SkipBlanks(graph, 0);
  if (graph.compare(pos, 10, "sws_flags=") == 0) {
    const size_t semicolon = graph.find(';', pos);
    if (semicolon == std::string::npos) return true;  // refused before any filter is made
    pos = semicolon + 1;
  }
  for (;;) {
    pos = SkipBlanks(graph, pos);
    while (pos < graph.size() && graph[pos] == '[')
      if (!SkipLinkLabel(graph, &pos)) return false;
    TParsedFilter f;
    f.instance = NextToken(graph, &pos, "=,;[");
    if (pos < graph.size() && graph[pos] == '=') {
      ++pos;
      f.args = NextToken(graph, &pos, "[],;");
    }
    filters.push_back(std::move(f));
    while (pos < graph.size() && graph[pos] == '[')
      if (!SkipLinkLabel(graph, &pos)) return false;
    pos = SkipBlanks(graph, pos);
    if (pos >= graph.size()) return true;
    const char separator = graph[pos++];
    if (separator != ',' && separator != ';') return false;
  }
}

}  // namespace

void AddFilterGraphFiles(TNamedFiles& AOut, const std::string& AGraph) {
  std::vector<TParsedFilter> filters;
  if (!SplitGraph(AGraph, filters) && AOut.unknown.empty()) {
    // The filters before the point where FFmpeg gives up have opened their files; guessing
    // how far it got would be the only thing between a mistyped graph and an emptied input.
    AOut.unknown = "its filter graph cannot be read";
    AOut.unknown_name = AGraph;
  }
  bool commands = false;
  for (const TParsedFilter& f : filters)
    for (const char* source : kCommandSources)
      if (f.instance.substr(0, f.instance.find('@')) == source) commands = true;
  for (const TParsedFilter& f : filters) AddFilter(AOut, f.instance, f.args, commands);
}

void AddPassLogFiles(TNamedFiles& AOut, const std::string& APrefix, int AStream, bool APass1,
                     bool APass2, bool AX264) {
  const std::string log = (APrefix.empty() ? "ffencoder2pass" : APrefix) + "-" +
                          std::to_string(AStream) + ".log";
  const std::string origin = "the two-pass log of output stream " + std::to_string(AStream);
  std::vector<std::string> names{log};
  if (AX264) names.push_back(log + ".mbtree");
  for (const std::string& name : names) {
    if (APass2) AOut.read.push_back(PlainNamedFile(name, origin));
    if (!APass1) continue;
    AOut.written.push_back(PlainNamedFile(name, origin));
    if (AX264) AOut.written.push_back(PlainNamedFile(name + ".temp", origin));
  }
}

std::vector<TSortedFilterOption> SortedFilterOptions() {
  std::vector<TSortedFilterOption> out;
  for (const TFileOption& fo : kFileOptions) out.push_back({fo.filter, fo.option, true});
  for (const auto& no : kNoFileOptions) out.push_back({no[0], no[1], false});
  return out;
}

std::string WriterShown(const TNamedFile& AWriter) {
  return AWriter.origin.empty() ? "output \"" + AWriter.name + "\""
                                : AWriter.origin + " \"" + AWriter.name + "\"";
}

TNamedFile PlainNamedFile(const std::string& AName, const std::string& AOrigin) {
  TNamedFile file;
  file.name = AName;
  file.origin = AOrigin;
  if (!AName.empty()) file.targets.files.push_back(AName);
  return file;
}
