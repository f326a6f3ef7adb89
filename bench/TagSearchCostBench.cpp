// The search for MPEG audio behind junk and past further tags, on files built to make it read
// the same bytes again and again, side by side with TagLib and mutagen in the same run. For each
// file and side: the median time of a load (with the audio properties), a save of a title and a
// removal of the ID3v2 tag, and the bytes each read from the file (the process's read count
// around the call, /proc/self/io) against the file's size. Saves and removals work on a fresh
// copy each round; the copy is not timed. Files (each under 1 MB):
//  - "frame pairs": 281 KB of two MPEG frames and an ID3v1 mark, over and over, behind a byte
//    of junk: each pair is confirmed, none starts a run of three;
//  - "empty tags": 90,000 empty ID3v2 tags in front of the audio, and the same behind 5 bytes
//    of junk;
//  - "refused headers": "ID3" headers that the reader refuses, every ten bytes, for 900 KB;
//  - "pairs and tags": frame pairs with an empty tag between each, behind junk;
//  - "lone frames": 1 MB of single frame headers, each confirmed by an ID3v1 mark;
//  - "tiny ... frames": one tag of about 950 KB of the same frame with a body of a few bytes, for
//    each frame kind that the reader treats apart (text, URL, comment, picture, an identifier
//    it does not know), a 2.2 and a 2.4 tag, and a 2.3 tag with the unsynchronisation flag;
//  - "WAVE/AIFF tag chunks": 10,000 small "id3 " (AIFF: "ID3 ") chunks, each holding a tag of
//    a title, after the audio; "... between others" has a small chunk of another kind after
//    each. TagLib has no removal for AIFF ("-").
// A load's time includes the first touch of the memory it fills: tens of thousands of frames take
// about ten times the tag's size, and where the process's heap has not grown that far before
// (the first tiny-frame file of the run), the page faults can cost more than the parsing. The
// "cold" columns give each side's load in a process of its own, where every load is the first.
// A mutagen call that runs longer than 10 s is stopped and shown as "timeout"; a side whose
// round takes over a second runs no further rounds.
//
//   bench_tag_search [rounds]   (default 5; needs /usr/bin/python3 with mutagen)
#include <taglib/aifffile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/wavfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tags/ID3v2Library.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_tag_search: %s\n", what.c_str());
  std::exit(1);
}

void Append(Bytes& Out, const Bytes& Part) { Out.insert(Out.end(), Part.begin(), Part.end()); }
Bytes Text(const std::string& S) { return Bytes(S.begin(), S.end()); }

// An MPEG-1 Layer III frame (128 kbit/s, 44.1 kHz, 417 bytes) of one fill byte.
Bytes Frame(uint8_t Fill) {
  Bytes f = {0xFF, 0xFB, 0x90, 0x00};
  f.resize(417, Fill);
  return f;
}

Bytes Audio() {
  Bytes out;
  for (int i = 0; i < 40; ++i) Append(out, Frame(static_cast<uint8_t>(0x10 + i % 7)));
  return out;
}

const Bytes kEmptyTag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};

Bytes FramePairs(size_t Size, bool TagBetween) {
  Bytes out = Text("x"), pair = Frame(0x11);
  Append(pair, Frame(0x22));
  Append(pair, Text("TAG"));
  if (TagBetween) Append(pair, kEmptyTag);
  while (out.size() < Size) Append(out, pair);
  return out;
}

Bytes EmptyTags(size_t Count, const std::string& Junk) {
  Bytes out = Text(Junk);
  for (size_t i = 0; i < Count; ++i) Append(out, kEmptyTag);
  return out;
}

Bytes RefusedHeaders(size_t Size) {
  const Bytes refused = {'I', 'D', '3', 3, 0xFF, 0, 0, 0, 0, 0};
  Bytes out = Text("x");
  while (out.size() < Size) Append(out, refused);
  return out;
}

Bytes LoneFrames(size_t Size) {
  Bytes out = Text("x"), one = {0xFF, 0xFB, 0x90, 0x00};
  one.resize(417, 0x33);
  Append(one, Text("TAG"));
  while (out.size() < Size) Append(out, one);
  return out;
}

// One tag of the same small frame again and again, to about 950 KB: Id and Body, in a tag of the
// given version (2.2 frames have 3-character identifiers and 3-byte sizes, 2.4 sizes are
// syncsafe) with the given header flags.
Bytes TinyFrames(const std::string& Id, const std::string& Body, uint8_t Version = 3, uint8_t Flags = 0) {
  Bytes frame(Id.begin(), Id.end());
  const uint32_t b = static_cast<uint32_t>(Body.size());
  if (Version == 2) {
    Append(frame, {static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b)});
  } else if (Version == 4) {
    Append(frame, {static_cast<uint8_t>((b >> 21) & 0x7F), static_cast<uint8_t>((b >> 14) & 0x7F),
                   static_cast<uint8_t>((b >> 7) & 0x7F), static_cast<uint8_t>(b & 0x7F), 0, 0});
  } else {
    Append(frame, {static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 8),
                   static_cast<uint8_t>(b), 0, 0});
  }
  Append(frame, Bytes(Body.begin(), Body.end()));
  Bytes frames;
  for (size_t i = 0; i < 950000 / frame.size(); ++i) Append(frames, frame);
  const uint32_t n = static_cast<uint32_t>(frames.size());
  Bytes out = {'I', 'D', '3', Version, 0, Flags, static_cast<uint8_t>((n >> 21) & 0x7F),
               static_cast<uint8_t>((n >> 14) & 0x7F), static_cast<uint8_t>((n >> 7) & 0x7F),
               static_cast<uint8_t>(n & 0x7F)};
  Append(out, frames);
  return out;
}

void PutLE32(Bytes& Out, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
void PutBE32(Bytes& Out, uint32_t V) {
  for (int i = 3; i >= 0; --i) Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
}

void AppendChunk(Bytes& Out, const char* Id, const Bytes& Data, bool BigEndian) {
  Append(Out, Bytes(Id, Id + 4));
  if (BigEndian)
    PutBE32(Out, static_cast<uint32_t>(Data.size()));
  else
    PutLE32(Out, static_cast<uint32_t>(Data.size()));
  Append(Out, Data);
  if (Data.size() & 1) Out.push_back(0);
}

// A tag of one title frame.
Bytes TitleTag(const std::string& Title) {
  Bytes frame = {'T', 'I', 'T', '2', 0, 0, 0, static_cast<uint8_t>(Title.size() + 1), 0, 0, 0};
  Append(frame, Text(Title));
  Bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, static_cast<uint8_t>(frame.size())};
  Append(tag, frame);
  return tag;
}

// A WAVE or AIFF file of 16-bit mono silence with Count tag chunks after the audio, each with
// a small chunk of another kind after it when Between is set.
Bytes ManyTagChunks(bool Aiff, size_t Count, bool Between) {
  const uint32_t frames = 250000;
  Bytes body = Text(Aiff ? "AIFF" : "WAVE");
  if (Aiff) {
    Bytes comm;
    Append(comm, {0, 1});
    PutBE32(comm, frames);
    Append(comm, {0, 16, 0x40, 0x0B, 0xFA, 0, 0, 0, 0, 0, 0, 0});  // 16 bits, 8000 Hz
    AppendChunk(body, "COMM", comm, true);
    Bytes ssnd(8, 0);
    ssnd.resize(8 + frames * 2, 0);
    AppendChunk(body, "SSND", ssnd, true);
  } else {
    Bytes fmt;
    Append(fmt, {1, 0, 1, 0});
    PutLE32(fmt, 8000);
    PutLE32(fmt, 16000);
    Append(fmt, {2, 0, 16, 0});
    AppendChunk(body, "fmt ", fmt, false);
    AppendChunk(body, "data", Bytes(frames * 2, 0), false);
  }
  for (size_t i = 0; i < Count; ++i) {
    AppendChunk(body, Aiff ? "ID3 " : "id3 ", TitleTag(std::to_string(i)), Aiff);
    if (Between) AppendChunk(body, "junk", Text("jj"), Aiff);
  }
  Bytes out = Text(Aiff ? "FORM" : "RIFF");
  if (Aiff)
    PutBE32(out, static_cast<uint32_t>(body.size()));
  else
    PutLE32(out, static_cast<uint32_t>(body.size()));
  Append(out, body);
  return out;
}

void Write(const std::string& Path, const Bytes& Data) {
  std::ofstream f(Path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!f) Fail("cannot write " + Path);
}

// Bytes this process has read through system calls so far.
long long ReadCount() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

struct TFigure {
  double Ms = 0;
  long long Read = 0;
  std::string Note;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs Op on a fresh copy of the file Rounds times: the median time, the bytes read in the
// last round and the note Op gave.
TFigure Measure(const std::string& File, const std::string& Copy, int Rounds,
                const std::function<std::string(const std::string&)>& Op) {
  std::vector<double> ms;
  TFigure f;
  for (int r = 0; r < Rounds; ++r) {
    fs::copy_file(File, Copy, fs::copy_options::overwrite_existing);
    const long long before = ReadCount();
    const auto t0 = Clock::now();
    f.Note = Op(Copy);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    f.Read = ReadCount() - before;
    if (ms.back() > 1000) break;
  }
  f.Ms = Median(ms);
  return f;
}

std::string OursLoad(const std::string& Path) {
  TID3v2Tag tag;
  const int r = tag.LoadFromFile(Path);
  const TSourceFileType k = tag.SourceFileType();
  return std::to_string(r) + (k == sftMPEG ? "/MPEG" : k == sftWAVE ? "/WAVE" : k == sftAIFF ? "/AIFF" : "/-");
}

std::string TagLibLoad(const std::string& Path) {
  const std::string ext = fs::path(Path).extension().string();
  if (ext == ".wav") return TagLib::RIFF::WAV::File(Path.c_str(), true).isValid() ? "WAVE" : "-";
  if (ext == ".aiff") return TagLib::RIFF::AIFF::File(Path.c_str(), true).isValid() ? "AIFF" : "-";
  TagLib::MPEG::File f(Path.c_str(), true);
  return f.audioProperties() && f.audioProperties()->bitrate() > 0 ? "MPEG" : "-";
}

// The load by one side in a process of its own (this program, run again with --cold-load),
// whose heap has not grown yet: what the first large tag costs a program. The median of Rounds.
double ColdLoad(const std::string& Side, const std::string& Path, int Rounds) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<double> ms;
  for (int r = 0; r < Rounds; ++r) {
    FILE* out = ::popen(("'" + self + "' --cold-load " + Side + " '" + Path + "'").c_str(), "r");
    if (!out) Fail("cannot run " + self);
    double v = 0;
    const bool read = std::fscanf(out, "%lf", &v) == 1;
    if (::pclose(out) != 0 || !read) Fail("the cold load failed on " + Path);
    ms.push_back(v);
  }
  return Median(ms);
}

const char* kMutagenScript = R"PY(
import os, signal, sys, time
import mutagen.aiff, mutagen.id3, mutagen.mp3, mutagen.wave, shutil
class Timeout(BaseException): pass
def expire(signum, frame): raise Timeout()
signal.signal(signal.SIGALRM, expire)
LIMIT = 10
def rchar():
    with open('/proc/self/io') as f:
        for line in f:
            k, v = line.split()
            if k == 'rchar:': return int(v)
def container(p):
    return mutagen.wave.WAVE if '.wav' in p else mutagen.aiff.AIFF if '.aif' in p else None
def load(p):
    try:
        (container(p) or mutagen.mp3.MP3)(p); return 'read'
    except Exception as e: return type(e).__name__
def save(p):
    try:
        title = mutagen.id3.TIT2(encoding=3, text='Title')
        if container(p):
            f = container(p)(p)
            if f.tags is None: f.add_tags()
            f.tags.add(title); f.save(); return 'saved'
        t = mutagen.id3.ID3(); t.add(title); t.save(p); return 'saved'
    except Exception as e: return type(e).__name__
def remove(p):
    try:
        if container(p): container(p)(p).delete()
        else: mutagen.id3.delete(p)
        return 'removed'
    except Exception as e: return type(e).__name__
rounds = int(sys.argv[1])
for path in sys.argv[2:]:
    copy = path + '.py'
    for name, op in (('load', load), ('save', save), ('remove', remove)):
        times = []
        for r in range(rounds):
            shutil.copyfile(path, copy)
            before = rchar(); t0 = time.perf_counter(); signal.alarm(LIMIT)
            try:
                note = op(copy)
            except Timeout:
                note = 'timeout'
            signal.alarm(0)
            times.append((time.perf_counter() - t0) * 1000); read = rchar() - before
            if note == 'timeout': break
        times.sort()
        print(path, name, '%.3f' % times[len(times) // 2], read, note)
    os.remove(copy)
)PY";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--cold-load") {
    const auto t0 = Clock::now();
    std::string(argv[2]) == "taglib" ? TagLibLoad(argv[3]) : OursLoad(argv[3]);
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("bench_tag_search." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Bytes audio = Audio();
  const struct {
    const char* Name;
    Bytes Data;
    const char* Ext = "mp3";
  } files[] = {
      {"frame pairs", FramePairs(281 * 1024, false)},
      {"empty tags", EmptyTags(90000, "")},
      {"empty tags behind junk", EmptyTags(90000, "junk!")},
      {"refused headers", RefusedHeaders(900 * 1000)},
      {"pairs and tags", FramePairs(900 * 1000, true)},
      {"lone frames", LoneFrames(1000 * 1000)},
      {"tiny text frames", TinyFrames("TXXX", std::string("\0a", 2))},
      {"tiny URL frames", TinyFrames("WOAR", "a")},
      {"tiny comment frames", TinyFrames("COMM", std::string("\0eng\0a", 6))},
      {"tiny picture frames", TinyFrames("APIC", std::string("\0image/png\0\3\0x", 14))},
      {"tiny unknown frames", TinyFrames("XYZW", "a")},
      {"tiny 2.2 frames", TinyFrames("TT2", std::string("\0a", 2), 2)},
      {"tiny 2.4 frames", TinyFrames("TIT2", std::string("\0a", 2), 4)},
      {"tiny unsync. frames", TinyFrames("TIT2", std::string("\0a", 2), 3, 0x80)},
      {"WAVE tag chunks", ManyTagChunks(false, 10000, false), "wav"},
      {"WAVE, between others", ManyTagChunks(false, 10000, true), "wav"},
      {"AIFF tag chunks", ManyTagChunks(true, 10000, false), "aiff"},
      {"AIFF, between others", ManyTagChunks(true, 10000, true), "aiff"},
  };
  std::vector<std::string> paths;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < std::size(files); ++i) {
    Bytes data = files[i].Data;
    const std::string ext = files[i].Ext;
    if (ext == "mp3") Append(data, audio);
    if (data.size() >= 1024 * 1024) Fail(std::string(files[i].Name) + " is not under 1 MB");
    paths.push_back((dir / ("file" + std::to_string(i) + "." + ext)).string());
    sizes.push_back(data.size());
    Write(paths.back(), data);
  }

  // mutagen first, in a process of its own over every file.
  std::map<std::string, TFigure> peer;  // "path op"
  {
    const std::string script = (dir / "peer.py").string();
    std::ofstream(script) << kMutagenScript;
    std::string command = "/usr/bin/python3 '" + script + "' " + std::to_string(rounds);
    for (const std::string& p : paths) command += " '" + p + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) Fail("cannot start python3");
    char line[1024];
    while (std::fgets(line, sizeof line, out)) {
      std::istringstream in(line);
      std::string path, op;
      TFigure f;
      in >> path >> op >> f.Ms >> f.Read >> f.Note;
      peer[path + " " + op] = f;
    }
    if (::pclose(out) != 0) Fail("the mutagen side failed (is python3-mutagen installed?)");
  }

  std::printf("bench_tag_search: %d rounds, median ms; read = bytes read / file size; cold = a load in a "
              "fresh process\n", rounds);
  std::printf("%-24s %-7s %-6s | %9s %8s %6s %-8s | %9s %8s %6s | %9s %6s %s\n", "file", "size", "op",
              "ours ms", "cold", "read", "result", "TagLib ms", "cold", "read", "mutagen", "read", "");
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const std::string copy = path + ".copy";
    const TFigure ours[3] = {
        Measure(path, copy, rounds, OursLoad),
        Measure(path, copy, rounds, [](const std::string& p) {
          TID3v2Tag tag;
          tag.SetUnicodeText("TIT2", "Title");
          return std::to_string(tag.SaveToFile(p));
        }),
        Measure(path, copy, rounds, [](const std::string& p) { return std::to_string(RemoveID3v2TagFromFile(p)); }),
    };
    const std::string ext = files[i].Ext;
    const TFigure taglib[3] = {
        Measure(path, copy, rounds, TagLibLoad),
        Measure(path, copy, rounds, [&](const std::string& p) {
          bool saved;
          if (ext == "wav") {
            TagLib::RIFF::WAV::File f(p.c_str(), false);
            f.ID3v2Tag()->setTitle("Title");
            saved = f.save();
          } else if (ext == "aiff") {
            TagLib::RIFF::AIFF::File f(p.c_str(), false);
            f.tag()->setTitle("Title");
            saved = f.save();
          } else {
            TagLib::MPEG::File f(p.c_str(), false);
            f.ID3v2Tag(true)->setTitle("Title");
            saved = f.save();
          }
          return std::string(saved ? "saved" : "failed");
        }),
        Measure(path, copy, rounds, [&](const std::string& p) {
          if (ext == "aiff") return std::string("-");
          if (ext == "wav") {
            TagLib::RIFF::WAV::File f(p.c_str(), false);
            f.strip(TagLib::RIFF::WAV::File::ID3v2);
            return std::string("removed");
          }
          TagLib::MPEG::File f(p.c_str(), false);
          return std::string(f.strip(TagLib::MPEG::File::ID3v2) ? "removed" : "failed");
        }),
    };
    const double cold[2] = {ColdLoad("ours", path, rounds), ColdLoad("taglib", path, rounds)};
    fs::remove(copy);
    const char* ops[3] = {"load", "save", "remove"};
    const double size = static_cast<double>(sizes[i]);
    for (int op = 0; op < 3; ++op) {
      const TFigure& m = peer[path + " " + ops[op]];
      char coldOurs[32] = "", coldTagLib[32] = "";
      if (op == 0) {
        std::snprintf(coldOurs, sizeof coldOurs, "%.3f", cold[0]);
        std::snprintf(coldTagLib, sizeof coldTagLib, "%.3f", cold[1]);
      }
      std::printf("%-24s %-7zu %-6s | %9.3f %8s %6.2f %-8s | %9.3f %8s %6.2f | %9.3f %6.2f %s\n",
                  op == 0 ? files[i].Name : "", op == 0 ? sizes[i] : size_t{0}, ops[op], ours[op].Ms,
                  coldOurs, ours[op].Read / size, ours[op].Note.c_str(), taglib[op].Ms, coldTagLib,
                  taglib[op].Read / size, m.Ms, m.Read / size, m.Note.c_str());
    }
  }
  fs::remove_all(dir);
  return 0;
}
