/*
 * Test helpers for tag tests: temporary folders, whole-file reads and writes, and shell runs of
 * ffmpeg, ffprobe and Python with mutagen. They also build and parse raw ID3v2 tags, walk RIFF,
 * RF64 and FORM chunks, and write minimal WAVE, AIFF and DSF files. Every external tool goes
 * through Run, which returns stdout and the exit status. Text sent to or read back from the Python
 * scripts travels as Hex/Unhex words, one key=value pair per line, so any bytes in a frame survive
 * the command line and the line split.
 */
#include "ContainerTestSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/TextConv.h"
#include "tests/common/Shell.h"

namespace ctest {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in the string's own buffer with a unique name and creates
  // the folder, so templ holds the final path afterwards.
  std::string templ = std::filesystem::temp_directory_path().string() + "/cadenzo-tags-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  FPath = templ;
}

TempDir::~TempDir() {
  // Errors are collected in ec rather than thrown, since a destructor must not throw; a failed
  // cleanup is ignored.
  std::error_code ec;
  // Owner permissions are added back to the root folder first, so remove_all can still delete its
  // entries after a test made the folder read-only.
  std::filesystem::permissions(FPath, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(FPath, ec);
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(FPath))
    names.push_back(e.path().filename());
  // Sorting makes the result independent of the order in which the directory iterator happens to
  // return entries.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFileString(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string rather than throwing.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileString(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream check covers both a failed open and a failed write, turning either into an
  // exception.
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFileBytes(const std::string& path) {
  const std::string data = ReadFileString(path);
  return Bytes(data.begin(), data.end());
}

void WriteFileBytes(const std::string& path, const Bytes& data) {
  WriteFileString(path, std::string(data.begin(), data.end()));
}

std::string CorpusDir() {
  std::string dir = std::string(CADENZO_CORPUS_DIR) + "/tags";
  // Returns an empty string when the corpus folder under CADENZO_CORPUS_DIR is not a directory, so
  // callers can skip instead of failing.
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

std::string Quote(const std::string& s) { return test_shell::Quote(s); }

std::string Run(const std::string& command, int* status) {
  std::string out;
  // stderr is sent to /dev/null so only the tool's stdout reaches the caller; status is written
  // only when a pointer is given.
  const int st = test_shell::Run(command + " 2>/dev/null", &out);
  if (status) *status = st;
  return out;
}

bool HaveTool(const std::string& name) {
  int st = 0;
  // command -v exits 0 only when the name resolves to a command, so the output is ignored and only
  // the status counts.
  Run("command -v " + Quote(name), &st);
  return st == 0;
}

bool HaveMutagen() {
  int st = 0;
  Run("/usr/bin/python3 -c 'import mutagen'", &st);
  return st == 0;
}

bool MakeMedia(const std::string& source, const std::string& outputArgs, const std::string& file) {
  int st = 0;
  Run("ffmpeg -nostdin -v error -y -f lavfi -i " + Quote(source) + " " + outputArgs + " " +
          Quote(file),
      &st);
  // A zero exit alone is not enough; the output file must also exist.
  return st == 0 && std::filesystem::exists(file);
}

std::string AudioMd5(const std::string& file) {
  std::string out =
      Run("ffmpeg -nostdin -v error -i " + Quote(file) + " -map 0:a -c copy -f md5 -");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

double ProbeDuration(const std::string& file) {
  std::string out = Run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(file));
  // Empty output means ffprobe found no duration and gives -1; non-numeric text such as "N/A"
  // makes atof return 0.
  return out.empty() ? -1 : std::atof(out.c_str());
}

std::map<std::string, std::string> ProbeAudioStream(const std::string& file) {
  std::string out = Run("ffprobe -v error -select_streams a:0 -show_entries "
                        "stream=sample_rate,channels,bit_rate,duration -of default=nw=1 " +
                        Quote(file));
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    // default=nw=1 prints bare key=value lines; splitting at the first '=' keeps any later '=' in
    // the value, and lines without one are skipped.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

namespace {
std::string RunPython(const std::string& head, const std::vector<std::string>& args,
                      int* status) {
  std::string cmd = "/usr/bin/python3 " + head;
  // Each argument is quoted separately, while head arrives already quoted by its callers.
  for (const std::string& a : args) cmd += " " + Quote(a);
  return Run(cmd, status);
}
}  // namespace

std::string RunMutagen(const std::string& script, const std::vector<std::string>& args,
                       int* status) {
  return RunPython("-c " + Quote(script), args, status);
}

std::string RunPythonFile(const std::string& scriptPath, const std::vector<std::string>& args,
                          int* status) {
  return RunPython(Quote(scriptPath), args, status);
}

// For example "A" becomes "41"; when bytes is empty the caller's placeholder is returned instead
// of an empty word.
std::string Hex(const std::string& bytes, const std::string& empty) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? empty : out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // "-" is the empty-text placeholder; a trailing odd digit is dropped by the loop bound, and
  // non-hex pairs make stoi throw.
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

namespace {
// Prints only T-frames other than TXXX, each as ID=hex of its first value; no output when mutagen
// finds no file type or no tags.
const char* kMutagenRead = R"(
import sys, mutagen
f = mutagen.File(sys.argv[1])
if f is not None and f.tags is not None:
    for k in f.tags.keys():
        fr = f.tags[k]
        if k.startswith('T') and not k.startswith('TXXX') and hasattr(fr, 'text'):
            print(k + '=' + str(fr.text[0]).encode('utf-8').hex())
)";

// Both key and value are hexed because mutagen keys may carry descriptions and languages and
// values may hold newlines or '='. A file without an ID3 header exits 0 with no output; unknown
// frame classes are skipped.
const char* kMutagenFrames = R"(
import sys
from mutagen import id3
try:
    tags = id3.ID3(sys.argv[1])
except id3.ID3NoHeaderError:
    sys.exit(0)
for k, fr in tags.items():
    if isinstance(fr, id3.APIC):
        v = '%s|%s|%d' % (fr.mime, fr.desc, len(fr.data))
    elif isinstance(fr, (id3.COMM, id3.USLT)):
        v = fr.text if isinstance(fr, id3.USLT) else '\n'.join(str(t) for t in fr.text)
    elif isinstance(fr, id3.UrlFrame):
        v = fr.url
    elif isinstance(fr, id3.TextFrame):
        v = '\n'.join(str(t) for t in fr.text)
    else:
        continue
    print(k.encode('utf-8').hex() + '=' + v.encode('utf-8').hex())
)";

// argv[2] is the ID3v2 version to save as, and each later argument is ID=hex. getattr picks the
// frame class by ID, so each ID must name a mutagen.id3 class; encoding=3 writes UTF-8.
const char* kMutagenWrite = R"(
import sys, mutagen, mutagen.id3
f = mutagen.File(sys.argv[1])
if f.tags is None:
    f.add_tags()
for pair in sys.argv[3:]:
    k, v = pair.split('=', 1)
    f.tags.add(getattr(mutagen.id3, k)(encoding=3, text=bytes.fromhex(v).decode('utf-8')))
f.save(v2_version=int(sys.argv[2]))
)";

}  // namespace

std::map<std::string, std::string> MutagenTextFrames(const std::string& file) {
  std::map<std::string, std::string> frames;
  std::istringstream lines(RunMutagen(kMutagenRead, {file}));
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    // Only values are hex here; keys are the plain frame IDs printed by kMutagenRead.
    if (eq != std::string::npos) frames[line.substr(0, eq)] = Unhex(line.substr(eq + 1));
  }
  return frames;
}

std::map<std::string, std::string> MutagenFrames(const std::string& file, int* status) {
  std::map<std::string, std::string> frames;
  std::istringstream lines(RunMutagen(kMutagenFrames, {file}, status));
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) frames[Unhex(line.substr(0, eq))] = Unhex(line.substr(eq + 1));
  }
  return frames;
}

bool MutagenWriteTextFrames(const std::string& file,
                            const std::map<std::string, std::string>& frames, int version) {
  std::vector<std::string> args = {file, std::to_string(version)};
  // Pairs follow the map's sorted ID order, so mutagen adds frames in that order.
  for (const auto& [id, text] : frames) args.push_back(id + "=" + Hex(text));
  int st = 0;
  RunMutagen(kMutagenWrite, args, &st);
  return st == 0;
}

// ---- tags

namespace {
void PutBE32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Stores 7 bits per byte with the top bit clear, so the largest value is 2^28-1. For example 300 =
// 2*128 + 44 gives 00 00 02 2C.
void PutSyncSafe(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>((v >> (7 * i)) & 0x7F));
}
uint32_t SyncSafe(const uint8_t* p) {
  return (uint32_t(p[0] & 0x7F) << 21) | (uint32_t(p[1] & 0x7F) << 14) |
         (uint32_t(p[2] & 0x7F) << 7) | uint32_t(p[3] & 0x7F);
}
uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t GetLE64(const uint8_t* p) { return GetLE32(p) | (uint64_t(GetLE32(p + 4)) << 32); }
void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutLE64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutBE16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
void AppendChunk(Bytes& b, const std::string& id, const Bytes& data, bool bigEndian) {
  Append(b, id);
  if (bigEndian)
    PutBE32(b, static_cast<uint32_t>(data.size()));
  else
    PutLE32(b, static_cast<uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
}
}  // namespace

Bytes BuildTag(const std::vector<TextFrame>& frames, uint32_t padding, int version) {
  Bytes body;
  for (const TextFrame& f : frames) {
    Append(body, f.ID);
    // The frame size counts the encoding byte plus the text; no terminator is written.
    uint32_t size = static_cast<uint32_t>(f.Text.size() + 1);
    if (version == 4)
      PutSyncSafe(body, size);
    else
      PutBE32(body, size);
    // The first two zero bytes are the frame flags.
    body.push_back(0);
    body.push_back(0);
    body.push_back(0);  // ISO-8859-1
    Append(body, f.Text);
  }
  body.insert(body.end(), padding, 0);
  // Header: "ID3", the major version, revision 0 and flags 0, followed by the syncsafe body size,
  // which excludes these 10 bytes. For example one TIT2 frame with text "Hi" and no padding makes
  // a 13-byte body and a 23-byte tag.
  Bytes tag = {'I', 'D', '3', static_cast<uint8_t>(version), 0, 0};
  PutSyncSafe(tag, static_cast<uint32_t>(body.size()));
  tag.insert(tag.end(), body.begin(), body.end());
  return tag;
}

TTagSerializer SerializerFor(const std::vector<TextFrame>& frames, int version) {
  // frames is captured by value so the serializer stays valid after the caller's vector is gone;
  // padding comes from the caller and the result is always 0.
  return [frames, version](uint32_t padding, std::vector<uint8_t>& out) {
    out = BuildTag(frames, padding, version);
    return 0;
  };
}

uint32_t TagTotalSize(const uint8_t* data, size_t size) {
  if (size < 10 || std::memcmp(data, "ID3", 3) != 0) return 0;
  // Header plus the syncsafe body size at bytes 6..9; a footer is not counted.
  return SyncSafe(data + 6) + 10;
}

std::map<std::string, std::string> ParseTextFrames(const uint8_t* tag, size_t size) {
  std::map<std::string, std::string> out;
  uint32_t total = TagTotalSize(tag, size);
  if (total == 0 || total > size) return out;
  const int version = tag[3];
  size_t pos = 10;
  // Skips the extended header: in v2.4 its syncsafe size includes its own four bytes, while in
  // v2.3 the size excludes them, hence the +4 only in that branch.
  if (tag[5] & 0x40) pos += version == 4 ? SyncSafe(tag + 10) : GetBE32(tag + 10) + 4;
  while (pos + 10 <= total) {
    const uint8_t* h = tag + pos;
    // A zero byte where an ID should start marks padding, ending the frame list.
    if (h[0] == 0) break;
    std::string id(reinterpret_cast<const char*>(h), 4);
    uint32_t fsize = version == 4 ? SyncSafe(h + 4) : GetBE32(h + 4);
    pos += 10;
    // A frame running past the tag ends the walk instead of reading beyond total.
    if (pos + fsize > total) break;
    const uint8_t* b = tag + pos;
    pos += fsize;
    // pos has already moved past this frame, so skipping keeps the walk in step; fsize >= 1
    // guarantees the encoding byte b[0] exists.
    if (id[0] != 'T' || id == "TXXX" || fsize < 1) continue;
    std::string text;
    switch (b[0]) {
      case 0:
        text = platform::Cp1252ToUtf8(std::string(reinterpret_cast<const char*>(b + 1), fsize - 1));
        break;
      case 1:
        if (fsize >= 3) {
          // Encoding 1 begins with a byte-order mark; FE first means big-endian, and the text
          // starts after the two mark bytes.
          bool be = b[1] == 0xFE;
          text = platform::Utf16BytesToUtf8(b + 3, fsize - 3, be);
        }
        break;
      case 2:
        text = platform::Utf16BytesToUtf8(b + 1, fsize - 1, true);
        break;
      default:
        // Encoding 3 and any unknown value are taken as raw bytes, which for 3 are already UTF-8.
        text.assign(reinterpret_cast<const char*>(b + 1), fsize - 1);
        break;
    }
    auto nul = text.find('\0');
    // Cutting at the first NUL keeps only the first of several values.
    if (nul != std::string::npos) text.resize(nul);
    out[id] = text;
  }
  return out;
}

// ---- container check

const ChunkEntry* ChunkLayout::Find(const std::string& id) const {
  // Returns the first chunk with that ID; the pointer lives inside Chunks and stays valid only
  // while the layout is unchanged.
  for (const ChunkEntry& c : Chunks)
    if (c.ID == id) return &c;
  return nullptr;
}

ChunkLayout CheckChunks(const Bytes& f) {
  ChunkLayout L;
  if (f.size() < 12) {
    L.Error = "too short";
    return L;
  }
  std::string sig(f.begin(), f.begin() + 4);
  // FORM files store sizes big-endian; RIFF and RF64 store them little-endian.
  bool be = sig == "FORM";
  if (sig != "RIFF" && sig != "RF64" && !be) {
    L.Error = "no container";
    return L;
  }
  L.Form.assign(f.begin() + 8, f.begin() + 12);
  uint32_t field = be ? GetBE32(&f[4]) : GetLE32(&f[4]);
  L.ContainerSize = field;
  uint64_t ds64Data = 0;
  bool rf64 = sig == "RF64";
  if (rf64) {
    if (f.size() < 48 || std::memcmp(&f[12], "ds64", 4) != 0) {
      L.Error = "RF64 without ds64";
      return L;
    }
    // ds64's body begins at offset 20: the 64-bit RIFF size there, then the 64-bit data size at
    // 28.
    ds64Data = GetLE64(&f[28]);
    // Only the 0xFFFFFFFF marker defers to ds64; any other value in the RF64 header is taken as
    // is.
    if (field == 0xFFFFFFFFu) L.ContainerSize = GetLE64(&f[20]);
  }
  // The container size excludes the 8-byte ID and size header, so it must equal the file size
  // minus 8 exactly.
  if (L.ContainerSize + 8 != f.size()) {
    L.Error = "container size " + std::to_string(L.ContainerSize) + " for a file of " +
              std::to_string(f.size()) + " bytes";
    return L;
  }
  uint64_t pos = 12;
  while (pos < f.size()) {
    // Fewer than 8 bytes left cannot hold a chunk header.
    if (pos + 8 > f.size()) {
      L.Error = "stray bytes at " + std::to_string(pos);
      return L;
    }
    ChunkEntry c;
    c.ID.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos) + 4);
    c.Offset = pos;
    c.Size = be ? GetBE32(&f[pos + 4]) : GetLE32(&f[pos + 4]);
    // In RF64 a data chunk with the marker size takes its real size from ds64.
    if (rf64 && c.ID == "data" && c.Size == 0xFFFFFFFFu) c.Size = ds64Data;
    uint64_t end = pos + 8 + c.Size;
    if (end > f.size()) {
      L.Error = "chunk " + c.ID + " passes the end";
      return L;
    }
    // An odd-sized chunk must be followed by one zero byte: a 5-byte chunk at 12 ends at 25, byte
    // 25 must be 0, and the next chunk starts at 26.
    if (c.Size & 1) {
      if (end >= f.size() || f[end] != 0) {
        L.Error = "chunk " + c.ID + " lacks its zero pad byte";
        return L;
      }
      ++end;
    }
    L.Chunks.push_back(c);
    pos = end;
  }
  L.Ok = true;
  return L;
}

// ---- writers

void PutExtended80(double value, uint8_t out[10]) {
  std::memset(out, 0, 10);
  // Zero and negative values leave all ten bytes zero.
  if (value <= 0) return;
  int exp;
  double m = std::frexp(value, &exp);  // value = m * 2^exp, 0.5 <= m < 1
  uint64_t mant = static_cast<uint64_t>(std::ldexp(m, 64));
  // For 44100, frexp gives exp 16, so e = 16 - 1 + 16383 = 16398, and the mantissa's top bit is
  // set because m >= 0.5.
  uint16_t e = static_cast<uint16_t>(exp - 1 + 16383);
  out[0] = static_cast<uint8_t>(e >> 8);
  out[1] = static_cast<uint8_t>(e);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(mant >> (56 - 8 * i));
}

Bytes MakeWave(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t frames,
               const std::vector<std::pair<std::string, Bytes>>& extraChunks, uint32_t fmtSize) {
  Bytes fmt;
  // Block alignment is bytes per frame: 1 channel at 16 bits gives 2, so 60 frames make 120 data
  // bytes.
  uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  // Format tag 1 is integer PCM, followed by channels, rate, byte rate, block alignment and bits
  // per sample.
  PutLE16(fmt, 1);
  PutLE16(fmt, channels);
  PutLE32(fmt, rate);
  PutLE32(fmt, rate * align);
  PutLE16(fmt, align);
  PutLE16(fmt, bits);
  // Values above 16 pad the fmt body with zeros, and values below 16 cut it short.
  fmt.resize(fmtSize, 0);
  Bytes data(static_cast<size_t>(frames) * align);
  // Bytes follow the sample position, so the data is neither silent nor constant.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes f;
  Append(f, "RIFF");
  // Placeholder until every chunk is appended; it is patched with the total minus the 8-byte
  // header.
  PutLE32(f, 0);
  Append(f, "WAVE");
  AppendChunk(f, "fmt ", fmt, false);
  AppendChunk(f, "data", data, false);
  for (const auto& [id, bytes] : extraChunks) AppendChunk(f, id, bytes, false);
  uint32_t riff = static_cast<uint32_t>(f.size() - 8);
  std::memcpy(&f[4], &riff, 4);
  return f;
}

Bytes MakeAiff(uint16_t channels, double rate, uint16_t bits, uint32_t frames, bool aifc,
               const std::vector<std::pair<std::string, Bytes>>& extraChunks) {
  Bytes comm;
  PutBE16(comm, channels);
  PutBE32(comm, frames);
  PutBE16(comm, bits);
  uint8_t ext[10];
  PutExtended80(rate, ext);
  comm.insert(comm.end(), ext, ext + 10);
  if (aifc) {
    Append(comm, "NONE");
    std::string name = "not compressed";
    comm.push_back(static_cast<uint8_t>(name.size()));
    Append(comm, name);
    // The count byte plus 14 characters makes 15 bytes, so one zero pad makes the string even.
    if ((name.size() + 1) & 1) comm.push_back(0);
  }
  // SSND's data begins with 8 zero bytes, two 32-bit fields, before the sample bytes.
  Bytes ssnd(8, 0);
  size_t bytes = static_cast<size_t>(frames) * channels * (bits / 8);
  for (size_t i = 0; i < bytes; ++i) ssnd.push_back(static_cast<uint8_t>(i * 5 + 1));
  Bytes f;
  Append(f, "FORM");
  PutBE32(f, 0);
  Append(f, aifc ? "AIFC" : "AIFF");
  if (aifc) {
    Bytes ver;
    PutBE32(ver, 0xA2805140u);
    AppendChunk(f, "FVER", ver, true);
  }
  AppendChunk(f, "COMM", comm, true);
  AppendChunk(f, "SSND", ssnd, true);
  for (const auto& [id, data] : extraChunks) AppendChunk(f, id, data, true);
  uint32_t form = static_cast<uint32_t>(f.size() - 8);
  // The FORM size is patched in big-endian, counting everything after the 8-byte header.
  for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(form >> (24 - 8 * i));
  return f;
}

Bytes MakeDsf(uint32_t channels, uint32_t rate, uint64_t samples, const Bytes& tag) {
  const uint32_t block = 4096;
  // Each channel needs samples/8 bytes, rounded up to whole 4096-byte blocks: 100000 samples give
  // 12500 bytes, so 4 blocks.
  uint64_t blocks = (samples / 8 + block - 1) / block;
  Bytes audio(static_cast<size_t>(blocks * block * channels), 0x69);  // DSD silence pattern
  Bytes f;
  Append(f, "DSD ");
  PutLE64(f, 28);
  PutLE64(f, 0);  // total, below
  PutLE64(f, 0);  // metadata pointer, below
  Append(f, "fmt ");
  PutLE64(f, 52);
  PutLE32(f, 1);
  PutLE32(f, 0);
  // Mono is written as 1 and every other channel count as 2.
  PutLE32(f, channels == 1 ? 1 : 2);
  PutLE32(f, channels);
  PutLE32(f, rate);
  PutLE32(f, 1);
  PutLE64(f, samples);
  PutLE32(f, block);
  PutLE32(f, 0);
  Append(f, "data");
  // The data chunk size counts its own 12-byte header.
  PutLE64(f, 12 + audio.size());
  f.insert(f.end(), audio.begin(), audio.end());
  // A pointer of 0 means no metadata; otherwise the tag starts right after the audio.
  uint64_t pointer = tag.empty() ? 0 : f.size();
  f.insert(f.end(), tag.begin(), tag.end());
  uint64_t total = f.size();
  // Bytes 12 and 20 hold the total file size and the metadata pointer, little-endian, both known
  // only now.
  for (int i = 0; i < 8; ++i) {
    f[12 + i] = static_cast<uint8_t>(total >> (8 * i));
    f[20 + i] = static_cast<uint8_t>(pointer >> (8 * i));
  }
  return f;
}

}  // namespace ctest
