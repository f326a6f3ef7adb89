/*
 * Helpers for the decoder tests. Fixture and MakeMedia build media files with the ffmpeg tool and
 * keep them in the build folder, in subfolders named by a hash of the arguments, writing each
 * under a per-process name and then renaming it. Probe runs ffprobe through RunCommand, and
 * TJsonReader turns the JSON report into flat dotted keys that Get and Tag read.
 * EnsureDecoderLibraries has to run before any decoder is made, which DecoderFixture's SetUp does.
 * TLogRecorder swaps the process logger's callback and level for its own lifetime and puts the old
 * ones back afterwards.
 */
#include "DecoderTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <strings.h>

#include "Src/runtime/FFLoad.h"
#include "tests/common/Shell.h"

namespace decoder_test {

// The collected text reaches the caller only when output is given, and success means the command's
// status is exactly 0.
bool RunCommand(const std::string& command, std::string* output) {
  std::string text;
  const int status = test_shell::Run(command, &text);
  if (output) *output = std::move(text);
  return status == 0;
}

namespace {

// mkdtemp replaces the XXXXXX in place, which is why pattern's buffer is passed to it. Failure
// throws instead of leaving path empty. The destructor removes the whole tree and ignores errors
// through the error_code overload.
struct TWorkDir {
  std::string path;
  TWorkDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "cadenzo-decoder-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TWorkDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Wraps the text in single quotes for the shell, turning each ' into '\'' (close the quote,
// escaped quote, reopen). So it's becomes 'it'\''s' and the shell sees one word.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// ---- a small JSON reader, enough for ffprobe's reports ----

class TJsonReader {
 public:
  // Keeps only a reference to the text, so the text must outlive the reader. ParseJson builds and
  // uses the reader within one expression.
  explicit TJsonReader(const std::string& text) : s_(text) {}
  // The root value has an empty prefix, so a bare scalar at the root is stored under the key "".
  TFlatJson Read() {
    TFlatJson out;
    Value("", out);
    return out;
  }

 private:
  void Skip() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  // Any input that ends in the middle of a value reaches here and throws, and the exception leaves
  // ParseJson.
  char Peek() {
    Skip();
    if (p_ >= s_.size()) throw std::runtime_error("JSON ends early");
    return s_[p_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++p_;
  }
  // Joins a parent path and a key with a dot: "format" and "size" give "format.size", and a
  // top-level key stays as it is.
  static std::string Join(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
  }
  // Encodes a code point as 1 to 4 UTF-8 bytes, picked by its size. For example, 0xE9 is below
  // 0x800, so it becomes 0xC3 0xA9.
  static void Utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  unsigned Hex4() {
    if (p_ + 4 > s_.size()) throw std::runtime_error("JSON: bad escape");
    const unsigned v = std::stoul(s_.substr(p_, 4), nullptr, 16);
    p_ += 4;
    return v;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      c = s_[p_++];
      switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(p_, 2, "\\u") == 0) {
            p_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Hex4() - 0xDC00);
          }
          Utf8(out, cp);
          break;
        }
        default: out += c; break;
      }
    }
    Expect('"');
    return out;
  }
  // Objects add their keys to the path and arrays add their index, so only scalars become entries.
  // An empty {} or [] therefore leaves no key at all, and a repeated key keeps its last value.
  void Value(const std::string& prefix, TFlatJson& out) {
    const char c = Peek();
    if (c == '{') {
      ++p_;
      if (Peek() == '}') { ++p_; return; }
      for (;;) {
        const std::string key = String();
        Expect(':');
        Value(Join(prefix, key), out);
        if (Peek() == ',') { ++p_; continue; }
        Expect('}');
        return;
      }
    }
    if (c == '[') {
      ++p_;
      if (Peek() == ']') { ++p_; return; }
      for (int i = 0;; ++i) {
        Value(Join(prefix, std::to_string(i)), out);
        if (Peek() == ',') { ++p_; continue; }
        Expect(']');
        return;
      }
    }
    // Strings are stored without their quotes.
    if (c == '"') {
      out[prefix] = String();
      return;
    }
    // Numbers, true, false and null are kept as their raw text up to the next comma, bracket or
    // whitespace, so 44100 is stored as "44100" and null as "null".
    const size_t start = p_;
    while (p_ < s_.size() && !std::strchr(",}] \t\r\n", s_[p_])) ++p_;
    out[prefix] = s_.substr(start, p_ - start);
  }

  const std::string& s_;
  size_t p_ = 0;
};

}  // namespace

// The function-local static creates the folder on the first call and removes it when the program
// exits.
const std::string& WorkDir() {
  static TWorkDir dir;
  return dir.path;
}

// Media files are kept between runs in the build folder, under a folder named after the
// arguments that made them, so that changed arguments make a new file. Each file is made
// under a temporary name and renamed, so test programs running side by side never see half
// a file.
const std::string& MediaDir() {
  // CADENZO_BINARY_DIR comes from the build. The folder is created once per process, on first use.
  static const std::string dir = [] {
    const std::string path = std::string(CADENZO_BINARY_DIR) + "/test-media/decoder";
    std::filesystem::create_directories(path);
    return path;
  }();
  return dir;
}

namespace {

// Same arguments give the same 16-hex-digit folder, so a file made by an earlier run is reused.
// Changed arguments hash to a different folder, which leaves the old file in place.
std::string CachePath(const std::string& name, const std::string& key) {
  char hash[32];
  std::snprintf(hash, sizeof(hash), "%016zx", std::hash<std::string>{}(key));
  const std::string dir = MediaDir() + "/" + hash;
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

// For "/m/ab12/cbr.mp3" in process 1234 this gives "/m/ab12/.part1234.cbr.mp3". The temporary file
// is in the same folder, which keeps the later rename within one folder. The pid keeps test
// programs running side by side from writing the same temporary file.
std::string TempNameFor(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The extension stays last: it tells ffmpeg which format to write.
  return path.substr(0, slash + 1) + ".part" + std::to_string(::getpid()) + "." +
         path.substr(slash + 1);
}

}  // namespace

// A cached file is returned without running ffmpeg. Otherwise the command writes to the temporary
// name, and only a successful run renames it into place. On failure the path is still returned but
// no file is there, and the test is already marked failed.
std::string MakeMedia(const std::string& name, const std::string& args) {
  const std::string path = CachePath(name, args);
  if (std::filesystem::exists(path)) return path;
  const std::string temp = TempNameFor(path);
  std::string out;
  std::string tail = args;
  // "{out}" is 5 characters, the length replaced. It is for arguments whose output is not the last
  // word, such as a shell redirect from "-".
  const size_t at = tail.find("{out}");
  if (at == std::string::npos)
    tail += " " + Quote(temp);
  else
    tail.replace(at, 5, Quote(temp));
  // -y lets ffmpeg overwrite a temporary file left by an earlier run. Standard error is merged
  // into the output so it shows up in the failure message.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + tail + " 2>&1";
  const bool ok = RunCommand(cmd, &out);
  EXPECT_TRUE(ok) << cmd << "\n" << out;
  if (ok) std::filesystem::rename(temp, path);
  return path;
}

namespace {

// A null args marks a fixture written from kSubtitles instead of made by ffmpeg.
struct TFixture {
  const char* name;
  const char* args;
};

// Small files of every kind the decoder meets. A sine or a colour pattern is enough: the tests
// compare what the decoder reports with what ffprobe and ffmpeg report for the same file.
const TFixture kFixtures[] = {
    {"s16.wav",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 -c:a pcm_s16le "
     "-metadata title='Sine s16' -metadata artist=Cadenzo"},
    {"f32.wav",
     "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*1000*t+1):s=48000:d=2' "
     "-c:a pcm_f32le"},
    {"u8.wav", "-f lavfi -i sine=frequency=300:sample_rate=22050:duration=1 -c:a pcm_u8"},
    {"mono.wav", "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=1 -c:a pcm_s16le"},
    {"surround.wav",
     "-f lavfi -i 'aevalsrc=sin(2*PI*200*t)|sin(2*PI*300*t)|sin(2*PI*400*t)|0.1*sin(2*PI*50*t)|"
     "sin(2*PI*500*t)|sin(2*PI*600*t):c=5.1:s=48000:d=1' -c:a pcm_s16le"},
    {"cbr.mp3",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a libmp3lame "
     "-b:a 128k -metadata title=Song -metadata artist=Singer -metadata album=Record "
     "-metadata genre=Pop -metadata track=3/12 -metadata date=2021 -metadata comment=Nice "
     "-metadata copyright='(c) Someone'"},
    {"vbr.mp3",
     "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=2 -ac 2 -c:a libmp3lame "
     "-q:a 5 -metadata title=Variable"},
    {"aac.m4a",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -ac 2 -c:a aac -b:a 96k "
     "-metadata title=Tune -metadata album=Alb -metadata track=5 -metadata date=2018 "
     "-metadata genre=Jazz"},
    {"vorbis.ogg",
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 2 -c:a libvorbis -q:a 3 "
     "-metadata title=Ogg -metadata YEAR=2019 -metadata TRACK=7 -metadata genre=Rock"},
    {"lossless.flac",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2 -c:a flac "
     "-metadata title=Flac -metadata YEAR=2020 -metadata TRACK=2/9 -metadata album=Lossless "
     "-metadata author=Writer -metadata copyright=Mine -metadata comment=Lines"},
    {"speech.opus",
     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1.5 -ac 2 -c:a libopus "
     "-b:a 64k -metadata title=Opus"},
    {"cover.png", "-f lavfi -i color=c=red:s=64x64 -frames:v 1"},
    {"cover.mp3",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -i {fixture:cover.png} "
     "-map 0:a -map 1:v -c:a libmp3lame -b:a 64k -c:v png -id3v2_version 3 "
     "-metadata:s:v title='Album cover' -metadata:s:v comment='Cover (front)' "
     "-metadata title=Covered"},
    {"subs.srt", nullptr},
    {"multi.mkv",
     "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=2 "
     "-f lavfi -i sine=frequency=880:sample_rate=48000:duration=2 -i {fixture:subs.srt} "
     "-map 0:a -map 1:a -map 2:s -c:a libvorbis -c:s srt -metadata:s:a:0 language=eng "
     "-metadata:s:a:1 language=fre -metadata:s:s:0 language=ger -metadata title=Movie "
     "-metadata comment='first line\nsecond line'"},
    {"piped.mkv",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a flac -f matroska - > "
     "{out}"},
    {"h264.mp4",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -c:v libx264 "
     "-pix_fmt yuv420p -x264-params keyint=10:min-keyint=10:scenecut=0 -c:a aac -b:a 64k "
     "-metadata:s:a language=eng -shortest"},
    {"program.ts",
     "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -c:a mp2 -f mpegts"},
    {"comb.nut",
     "-f lavfi -i 'color=c=gray:s=64x48:r=5:d=1,format=yuv420p,"
     "geq=lum=if(mod(Y\\,2)\\,50\\,200):cb=128:cr=128' -c:v ffv1"},
    {"rgb.nut", "-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -pix_fmt rgb24 -c:v rawvideo"},
};

// Besides being the file's text, this is the cache key, so editing the text gives a new cache
// folder.
const char kSubtitles[] =
    "1\n00:00:00,000 --> 00:00:00,800\nHello\n\n2\n00:00:01,000 --> 00:00:01,800\nWorld\n";

}  // namespace

// Looks the name up in kFixtures. An unknown name adds a test failure and returns an empty string.
std::string Fixture(const std::string& name) {
  for (const TFixture& f : kFixtures) {
    if (name != f.name) continue;
    // The subtitle text is written under a temporary name and renamed, as MakeMedia does with
    // ffmpeg's output.
    if (!f.args) {
      const std::string path = CachePath(name, kSubtitles);
      if (!std::filesystem::exists(path)) {
        const std::string temp = TempNameFor(path);
        std::ofstream(temp) << kSubtitles;
        std::filesystem::rename(temp, path);
      }
      return path;
    }
    // "{fixture:x}" stands for the file of fixture x, made first.
    std::string args = f.args;
    // Each pass replaces one "{fixture:x}" (9 characters before x) with the quoted path of fixture
    // x, made first by a recursive call. So "{fixture:cover.png}" becomes the path of cover.png.
    // The loop ends when none are left, and the substituted arguments, paths included, form the
    // cache key.
    for (size_t at; (at = args.find("{fixture:")) != std::string::npos;) {
      const size_t end = args.find('}', at);
      args.replace(at, end + 1 - at, Quote(Fixture(args.substr(at + 9, end - at - 9))));
    }
    return MakeMedia(name, args);
  }
  ADD_FAILURE() << "no fixture " << name;
  return std::string();
}

TFlatJson ParseJson(const std::string& text) { return TJsonReader(text).Read(); }

// If ffprobe fails, the test is marked failed, but its output is still parsed. Output with no JSON
// at all makes ParseJson throw.
TFlatJson Probe(const std::string& file) {
  std::string out;
  const std::string cmd = "ffprobe -v error -print_format json -show_format -show_streams " +
                          Quote(file);
  EXPECT_TRUE(RunCommand(cmd, &out)) << cmd;
  return ParseJson(out);
}

// Looks the key up exactly as given, including case.
std::optional<std::string> Get(const TFlatJson& json, const std::string& key) {
  auto it = json.find(key);
  if (it == json.end()) return std::nullopt;
  return it->second;
}

// Matches only keys one level under prefix: the prefix part case-sensitively, the last part
// case-insensitively. So "YEAR" is found for "year". When several spellings exist, the first in
// map order wins, and "TITLE" sorts before "title".
std::optional<std::string> Tag(const TFlatJson& json, const std::string& prefix,
                               const std::string& key) {
  const std::string start = prefix + ".";
  for (const auto& [k, v] : json) {
    if (k.size() != start.size() + key.size() || k.compare(0, start.size(), start) != 0) continue;
    if (strcasecmp(k.c_str() + start.size(), key.c_str()) == 0) return v;
  }
  return std::nullopt;
}

// "1.500000" gives 1500000. llround rounds halves away from zero, and text that is not a number
// makes stod throw.
int64_t SecondsToUs(const std::string& seconds) {
  return std::llround(std::stod(seconds) * 1000000.0);
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void EnsureDecoderLibraries() {
  // Libraries that are already loaded are left as they are.
  if (FFLoader.Loaded(DecoderLibraries)) return;
  // Another test may have renamed or pointed the loader elsewhere: the system's libraries.
  static const std::string emptyFolder = [] {
    // The folder is created once, under WorkDir, and nothing is written into it.
    const std::string path = WorkDir() + "/lib";
    std::filesystem::create_directories(path);
    return path;
  }();
  // Only the libraries not yet loaded have their names reset before Load.
  for (TLibrary lib : {avCodec, avFormat, avUtil, swResample, swScale, myUtil})
    if (!FFLoader.Loaded(lib)) FFLoader.SetLibraryName(lib, "");
  FFLoader.SetLibraryPath(emptyFolder);
  // ASSERT_TRUE fails the current test and returns from this function, so SetUp ends with the test
  // already failed.
  ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
}

// The current callback and level are saved first so the destructor can put them back. The callback
// captures this, so the recorder must stay at one address while it is installed.
TLogRecorder::TLogRecorder() : saved_(FFLogger().OnLog()), savedLevel_(FFLogger().LogLevel()) {
  FFLogger().SetLogLevel(llInfo);
  FFLogger().SetOnLog([this](const void*, int, TLogLevel, const std::string& msg) {
    // The mutex orders callback calls against Messages, since log calls and the test's reads can
    // overlap.
    std::lock_guard lock(lock_);
    messages_.push_back(msg);
  });
}

// Recorders that are nested must be destroyed in reverse order, or an outer one's restore is
// undone.
TLogRecorder::~TLogRecorder() {
  FFLogger().SetOnLog(saved_);
  FFLogger().SetLogLevel(savedLevel_);
}

// Returns a copy taken under the lock, so the caller can read it while logging continues.
std::vector<std::string> TLogRecorder::Messages() {
  std::lock_guard lock(lock_);
  return messages_;
}

// Matches any recorded message containing text as a substring.
bool TLogRecorder::Contains(const std::string& text) {
  for (const auto& m : Messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace decoder_test
