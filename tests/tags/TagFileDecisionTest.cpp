// Whether a save or a removal may write into data outside the containers, decided from the
// content and the file's name together. Two tables:
//  - files of other kinds that hold MP3 or MP2 audio: what every muxer of the ffmpeg tool that
//    takes such audio writes, and short headers made here, each with a plain and a tagged MP3
//    inside. Under their usual name and renamed .mp3 they are refused with 9, in a file and in
//    a stream, by a save and by a removal, and keep every byte;
//  - MP3s with something in front of their audio, named as MPEG audio: tagged, with every byte
//    of the audio kept after the new tag, and read back by TagLib, mutagen and ffmpeg. Where
//    the content alone says MPEG audio, a stream save and a file of another name take the tag
//    as well; elsewhere they are refused with 9 and keep every byte.
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <algorithm>
#include <cstring>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

Bytes LE16(uint32_t v) { return B({int(v & 0xFF), int((v >> 8) & 0xFF)}); }
Bytes LE32(uint32_t v) { return Cat({LE16(v & 0xFFFF), LE16(v >> 16)}); }
Bytes LE64(uint64_t v) { return Cat({LE32(uint32_t(v)), LE32(uint32_t(v >> 32))}); }

Bytes Padded(Bytes b, size_t size, uint8_t fill = 0) {
  b.resize(std::max(b.size(), size), fill);
  return b;
}

// Pseudo-random bytes; the seed makes each fixture the same on every run.
Bytes Random(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

Bytes Atom(const std::string& type, const Bytes& body) {
  return Cat({BE32(static_cast<uint32_t>(8 + body.size())), S(type), body});
}

std::string Octal(uint64_t v, size_t width) {
  std::string s(width - 1, '0');
  for (size_t i = width - 1; i-- > 0; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
  return s + '\0';
}

// A tar archive of the old format (no "ustar" magic) holding one member.
Bytes V7Tar(const std::string& name, const Bytes& data) {
  Bytes h(512, 0);
  const auto put = [&](size_t at, const std::string& s) { std::copy(s.begin(), s.end(), h.begin() + at); };
  put(0, name);
  put(100, Octal(0644, 8));
  put(108, Octal(1000, 8));
  put(116, Octal(1000, 8));
  put(124, Octal(data.size(), 12));
  put(136, Octal(1700000000, 12));
  put(156, "0");
  uint32_t sum = 8 * ' ';
  for (size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? 0 : h[i];
  put(148, Octal(sum, 7) + " ");
  Bytes body = data;
  body.resize((data.size() + 511) / 512 * 512, 0);
  return Cat({h, body, Bytes(1024, 0)});
}

// A level-0 LHA header with the stored method, then the member's bytes.
Bytes StoredLha(const std::string& name, const Bytes& data) {
  Bytes h = Cat({S("-lh0-"), LE32(uint32_t(data.size())), LE32(uint32_t(data.size())), LE32(0x5A8C0000),
                 B({0x20, 0, int(name.size())}), S(name), B({0, 0})});
  uint8_t sum = 0;
  for (uint8_t b : h) sum = static_cast<uint8_t>(sum + b);
  return Cat({B({int(h.size()), sum}), h, data, B({0})});
}

// A cabinet with one folder of one stored data block holding the member.
Bytes StoredCab(const std::string& name, const Bytes& data) {
  const uint32_t filesAt = 36 + 8, dataAt = filesAt + 16 + uint32_t(name.size()) + 1;
  const uint32_t total = dataAt + 8 + uint32_t(data.size());
  return Cat({S(std::string("MSCF\0\0\0\0", 8)), LE32(total), LE32(0), LE32(filesAt), LE32(0),
              B({3, 1}), LE16(1), LE16(1), LE16(0), LE16(0), LE16(0),
              LE32(dataAt), LE16(1), LE16(0),  // the folder: one block, stored
              LE32(uint32_t(data.size())), LE32(0), LE16(0), LE16(0x5A8C), LE16(0), LE16(0x20), S(name), B({0}),
              LE32(0), LE16(uint32_t(data.size())), LE16(uint32_t(data.size())), data});
}

// A WebAssembly module with the bytes in a custom section.
Bytes Wasm(const Bytes& data) {
  Bytes size;
  for (uint32_t v = uint32_t(data.size() + 4);;) {
    const uint8_t low = v & 0x7F;
    v >>= 7;
    size.push_back(static_cast<uint8_t>(low | (v ? 0x80 : 0)));
    if (!v) break;
  }
  return Cat({S(std::string("\0asm\x01\0\0\0", 8)), B({0}), size, B({3}), S("mp3"), data});
}

Bytes Wave64(const Bytes& data) {
  const Bytes riff = Cat({S("riff"), B({0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0, 0})});
  const Bytes wave = Cat({S("wave"), B({0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A})});
  const Bytes chunk = Cat({S("data"), B({0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A})});
  return Cat({riff, LE64(40 + 24 + data.size()), wave, chunk, LE64(24 + data.size()), data});
}

Bytes Bw64(const Bytes& data) {
  const Bytes fmt = Cat({S("fmt "), LE32(16), LE16(0x55), LE16(1), LE32(44100), LE32(8000), LE16(1), LE16(0)});
  const Bytes ds64 = Cat({S("ds64"), LE32(28), LE64(4 + 36 + 24 + 8 + data.size()), LE64(data.size()), LE64(0), LE32(0)});
  return Cat({S("BW64"), LE32(0xFFFFFFFF), S("WAVE"), ds64, fmt, S("data"), LE32(0xFFFFFFFF), data});
}

Bytes Rifx(const Bytes& data) {
  const Bytes fmt = Cat({S("fmt "), BE32(16), B({0, 0x55, 0, 1}), BE32(44100), BE32(8000), B({0, 1, 0, 0})});
  return Cat({S("RIFX"), BE32(uint32_t(4 + fmt.size() + 8 + data.size())), S("WAVE"), fmt, S("data"),
              BE32(uint32_t(data.size())), data});
}

Bytes Smaf(const Bytes& data) {
  const Bytes info = Cat({S("CNTI"), BE32(5), B({0, 1, 0x32, 0, 0})});
  const Bytes track = Cat({S("ATR\x00"), BE32(uint32_t(6 + 8 + data.size())), B({0, 0, 0x12, 0, 0, 0}),
                           S("Awa\x01"), BE32(uint32_t(data.size())), data});
  return Cat({S("MMMD"), BE32(uint32_t(info.size() + track.size())), info, track, B({0, 0})});
}

Bytes QuickTimeUuidFirst(const Bytes& data) {
  return Cat({Atom("uuid", Cat({Random(16, 5), S("XMP data")})), Atom("mdat", data)});
}

Bytes Mbox(const Bytes& data) {
  return Cat({S("From someone@example.org Tue Dec 15 06:00:00 2026\n"
                "From: someone@example.org\nSubject: the song\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                "Content-Type: text/plain\n\nHere it is.\n--b1\n"
                "Content-Type: audio/mpeg; name=\"song.mp3\"\nContent-Transfer-Encoding: binary\n\n"),
              data, S("\n--b1--\n\n")});
}

// A DOS program of a 32-byte header, a few instructions and the bytes as its data.
Bytes DosProgram(const Bytes& data) {
  const uint32_t size = 32 + 16 + uint32_t(data.size());
  const Bytes header = Cat({S("MZ"), LE16(size % 512), LE16((size + 511) / 512), LE16(0), LE16(2), LE16(0x10),
                           LE16(0xFFFF), LE16(0), LE16(0xB8), LE16(0), LE16(0), LE16(0), LE16(0x1C), LE16(0),
                           LE32(0)});
  return Cat({header, Padded(B({0xB4, 0x4C, 0xCD, 0x21}), 16, 0x90), data});
}

Bytes Bitmap(const Bytes& data) {
  const uint32_t width = 64, height = uint32_t((data.size() + 191) / 192);
  Bytes pixels = data;
  pixels.resize(size_t(width) * 3 * height, 0);
  return Cat({S("BM"), LE32(uint32_t(54 + pixels.size())), LE32(0), LE32(54), LE32(40), LE32(width),
              LE32(height), LE16(1), LE16(24), LE32(0), LE32(uint32_t(pixels.size())), LE32(2835),
              LE32(2835), LE32(0), LE32(0), pixels});
}

// A one-strip grey TIFF whose strip is the bytes, the directory after it.
Bytes Tiff(const Bytes& data) {
  const uint32_t ifd = 8 + uint32_t(data.size() + (data.size() & 1));
  const auto entry = [](uint16_t tag, uint16_t type, uint32_t value) {
    return Cat({LE16(tag), LE16(type), LE32(1), LE32(value)});
  };
  return Cat({S("II*"), B({0}), LE32(ifd), Padded(data, data.size() + (data.size() & 1)), LE16(6),
              entry(256, 4, uint32_t(data.size())), entry(257, 4, 1), entry(258, 3, 8),
              entry(262, 3, 1), entry(273, 4, 8), entry(279, 4, uint32_t(data.size())), LE32(0)});
}

// The file under the name: loading finds no tag in it, saves (file and stream) and removals
// are refused with 9 and leave every byte.
void ExpectOtherKind(const std::string& path, const Bytes& original) {
  ExpectSaveRefused(path, original);
  EXPECT_EQ(RemoveID3v2TagFromFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(ReadFile(path) == original);
  TID3v2Tag loaded;
  EXPECT_NE(loaded.LoadFromFile(path), 0);
  EXPECT_EQ(loaded.FrameCount, 0);
}

struct MuxerCase {
  const char* Muxer;
  const char* Extension;
  const char* Args;  // more output options
  bool TakesMp2;
};

// Every muxer of the tool that takes MP3 or MP2 audio as it is, apart from the container a tag
// goes into (wav) and those that write the audio bare (mp3, mp2 and the raw ones). The text
// ones (checksums, manifests, metadata) hold no audio at all.
const MuxerCase kMuxers[] = {
    {"asf", "asf", "", true},          {"asf_stream", "asf", "", true},
    {"avi", "avi", "", true},          {"avm2", "swf", "", false},
    {"caf", "caf", "", true},          {"dvd", "vob", "", true},
    {"f4v", "f4v", "", false},         {"flv", "flv", "", false},
    {"ismv", "ismv", "", true},        {"matroska", "mka", "", true},
    {"mmf", "mmf", "", true},          {"mov", "mov", "", true},
    {"mp4", "mp4", "", true},          {"mpeg", "mpg", "", true},
    {"mpegts", "ts", "", true},        {"mpegts", "m2ts", "-mpegts_m2ts_mode 1", true},
    {"nut", "nut", "", true},          {"roq", "roq", "", true},
    {"spdif", "spdif", "", true},      {"svcd", "vob", "", true},
    {"swf", "swf", "", false},         {"vcd", "mpg", "", true},
    {"vob", "vob", "", true},          {"w64", "w64", "", true},
    {"wtv", "wtv", "", true},          {"chromaprint", "fp", "", true},
    {"crc", "crc", "", true},          {"dash", "mpd", "", true},
    {"ffmetadata", "txt", "", true},   {"framecrc", "txt", "", true},
    {"framehash", "txt", "", true},    {"framemd5", "txt", "", true},
    {"hash", "txt", "", true},         {"hls", "m3u8", "", true},
    {"md5", "md5", "", true},          {"streamhash", "txt", "", true},
    {"rtp", "rtp", "", true},          {"rtp_mpegts", "rtp", "", true},
};

TEST(TagFileDecision, OtherKindsHoldingMpegAudioKeepEveryByte) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const Bytes& mp3 = EncodedMp3();
  ASSERT_GT(mp3.size(), 1000u);
  const Bytes tagged = Cat({Tag(3, 0, Frame23("TIT2", Text0("Inner")), 30), mp3});
  TempDir dir;
  WriteFile(dir / "plain.mp3", mp3);
  WriteFile(dir / "tagged.mp3", tagged);
  ASSERT_TRUE(ctest::MakeMedia("sine=d=0.5", "-c:a mp2 -b:a 64k", dir / "plain.mp2"));

  // What the tool writes, from the plain and the tagged MP3 and from MP2.
  struct Made {
    std::string Name;
    std::string File;  // its usual name
    Bytes Data;
  };
  // One run of the tool per source writes every output.
  std::vector<Made> files;
  std::vector<std::string> outputs;
  for (const char* source : {"plain.mp3", "tagged.mp3", "plain.mp2"}) {
    std::string command = "ffmpeg -nostdin -v error -y -i " + ctest::Quote(dir / source);
    for (const MuxerCase& m : kMuxers) {
      if (!m.TakesMp2 && std::strcmp(source, "plain.mp2") == 0) continue;
      // Each in a folder of its own: some write more files beside the one named.
      const std::string sub = dir / (std::string(m.Muxer) + "-" + m.Extension + "-" + source);
      ctest::Run("mkdir -p " + ctest::Quote(sub));
      outputs.push_back(sub + "/out." + m.Extension);
      command += std::string(" -map 0:a -c:a copy ") + m.Args + " -f " + m.Muxer + " " + ctest::Quote(outputs.back());
      files.push_back({std::string(m.Muxer) + " from " + source, std::string("out.") + m.Extension, {}});
    }
    int status = -1;
    ctest::Run(command, &status);
    ASSERT_EQ(status, 0) << source;
  }
  for (size_t i = 0; i < files.size(); ++i) files[i].Data = ReadFile(outputs[i]);
  // A transport stream cut in the middle of a packet, with and without time stamps.
  for (const Made& f : std::vector<Made>(files)) {
    if (f.Name.rfind("mpegts", 0) != 0) continue;
    for (size_t cut : {1, 4, 101, 187, 191})
      files.push_back({f.Name + ", " + std::to_string(cut) + " bytes cut off", f.File,
                       Bytes(f.Data.begin() + static_cast<std::ptrdiff_t>(cut), f.Data.end())});
  }

  // Headers made here, around the plain and the tagged MP3.
  const struct {
    const char* Kind;
    const char* Extension;
    Bytes (*Make)(const Bytes&);
  } headers[] = {
      {"Sony Wave64", "w64", Wave64},
      {"BW64", "wav", Bw64},
      {"RIFX", "wav", Rifx},
      {"SMAF", "mmf", Smaf},
      {"tar without the ustar magic", "tar", [](const Bytes& d) { return V7Tar("song.mp3", d); }},
      {"stored LHA", "lzh", [](const Bytes& d) { return StoredLha("song.mp3", d); }},
      {"stored CAB", "cab", [](const Bytes& d) { return StoredCab("song.mp3", d); }},
      {"WebAssembly", "wasm", Wasm},
      {"QuickTime, uuid first", "mov", QuickTimeUuidFirst},
      {"mbox with a binary attachment", "mbox", Mbox},
      {"DOS program", "exe", DosProgram},
      {"BMP", "bmp", Bitmap},
      {"TIFF", "tif", Tiff},
  };
  for (const auto& h : headers)
    for (const Bytes* inner : {&mp3, &tagged})
      files.push_back({std::string(h.Kind) + (inner == &tagged ? ", tagged MP3" : ", plain MP3"),
                       std::string("x.") + h.Extension, h.Make(*inner)});

  // A compiled Python module holding the MP3 as a constant.
  for (const char* source : {"plain.mp3", "tagged.mp3"}) {
    const std::string py = dir / "song.py", pyc = dir / "song.pyc";
    const std::string make =
        "import sys, py_compile\n"
        "open(sys.argv[1], 'w').write('DATA = %r\\n' % open(sys.argv[3], 'rb').read())\n"
        "py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)\n";
    int status = -1;
    ctest::Run("/usr/bin/python3 -c " + ctest::Quote(make) + " " + ctest::Quote(py) + " " + ctest::Quote(pyc) +
                   " " + ctest::Quote(dir / source),
               &status);
    ASSERT_EQ(status, 0);
    files.push_back({std::string("Python module from ") + source, "x.pyc", ReadFile(pyc)});
  }

  const std::string work = dir / "work";
  ctest::Run("mkdir -p " + ctest::Quote(work));
  for (const Made& f : files) {
    SCOPED_TRACE(f.Name + " as " + f.File);
    ASSERT_FALSE(f.Data.empty());
    const std::string usual = work + "/" + f.File;
    ExpectOtherKind(usual, f.Data);
    ::unlink(usual.c_str());
    ExpectOtherKind(work + "/renamed.mp3", f.Data);
    ::unlink((work + "/renamed.mp3").c_str());
  }

  // The hand-made archive is one to its own tool: the member comes out whole.
  if (ctest::HaveTool("tar")) {
    WriteFile(work + "/a.tar", V7Tar("song.mp3", tagged));
    ExpectOtherKind(work + "/a.tar", V7Tar("song.mp3", tagged));
    int status = -1;
    const std::string member = ctest::Run("tar -xOf " + ctest::Quote(work + "/a.tar") + " song.mp3", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Bytes(member.begin(), member.end()) == tagged);
  }
}

// ---- genuine MP3s

struct GenuineCase {
  const char* Name;
  Bytes Head;      // what stands in front of the old tag or of the audio
  Bytes OldTag;    // the tag a save replaces (empty: none, the new tag goes in front of Head)
  Bytes Audio;     // the rest
  bool ByContent;  // the content alone says MPEG audio
  const char* Title;  // the old tag's title, which a reader must see before the save
};

// What a genuine file keeps after a save: everything but the tag it replaced.
Bytes Kept(const GenuineCase& c) { return Cat({c.Head, c.Audio}); }

// An APE tag of the items, with a header and a footer.
Bytes ApeTag(const std::vector<std::pair<std::string, Bytes>>& items, bool binary) {
  Bytes body;
  for (const auto& [key, value] : items)
    body = Cat({body, LE32(uint32_t(value.size())), LE32(binary ? 2u : 0u), S(key), B({0}), value});
  const uint32_t size = uint32_t(body.size() + 32), count = uint32_t(items.size());
  const auto block = [&](uint32_t flags) {
    return Cat({S("APETAGEX"), LE32(2000), LE32(size), LE32(count), LE32(flags), Bytes(8, 0)});
  };
  return Cat({block(0xA0000000u), body, block(0x80000000u)});
}

std::vector<GenuineCase> GenuineCases(const Bytes& mp3, const Bytes& infoMp3, const Bytes& mpeg25) {
  const auto tag = [](const char* title, size_t padding) {
    return Tag(3, 0, Cat({Frame23("TIT2", Text0(title)), Frame23("TPE1", Text0("Artist"))}), padding);
  };
  const Bytes cut(mp3.begin() + 150, mp3.end());  // inside the first frame
  Bytes damaged = Cat({tag("Lost", 200), mp3});
  const Bytes damagedRandom = Random(1500, 21);
  std::copy(damagedRandom.begin(), damagedRandom.end(), damaged.begin());
  Bytes tag22 = Tag(2, 0, Cat({Frame22("TT2", Text0("Two two")), Frame22("TP1", Text0("Artist"))}), 64);
  tag22[0] = 'X';  // the magic lost its first letter
  const Bytes cover = Cat({S("cover.jpg"), B({0}), B({0xFF, 0xD8, 0xFF, 0xE0}), Random(6000, 22)});
  return {
      {"2,038 bytes of binary garbage before a tag", Random(2038, 23), tag("Title A", 100), mp3, false, "Title A"},
      {"3 KB of garbage before a tag", Random(3072, 24), tag("Three", 0), mp3, false, "Three"},
      {"an APE tag holding a cover in front", ApeTag({{"Cover Art (Front)", cover}}, true), {}, mp3, true, nullptr},
      {"an APE tag and an ID3v1 record in front, then a tag",
       Cat({ApeTag({{"Title", S("Ape")}}, false), Padded(S("TAGOld title"), 128, 0)}), tag("Behind", 10), mp3, true,
       "Behind"},
      {"zeros before a tag", Bytes(3000, 0), tag("Zeroed", 0), mp3, true, "Zeroed"},
      {"the first 1,500 bytes damaged", {}, {}, damaged, false, nullptr},
      {"2 KB of 0xFF padding", Bytes(2048, 0xFF), {}, mp3, false, nullptr},
      {"an ID3v2.2 tag with a broken header", tag22, {}, mp3, true, nullptr},
      {"cut in the middle of a frame", {}, {}, cut, false, nullptr},
      {"an ICY header", S("ICY 200 OK\r\nicy-name:Radio\r\nicy-genre:Jazz\r\nicy-br:64\r\n\r\n"), {}, cut, false, nullptr},
      {"an HTTP header before a tag", S("HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n"), tag("Streamed", 20), mp3,
       false, "Streamed"},
      {"two tags in front", {}, tag("First", 10), Cat({tag("Second", 10), mp3}), true, "First"},
      {"8 kHz MPEG-2.5 behind text", S("Recorded on the answering machine.\n"), {}, mpeg25, false, nullptr},
      {"an Info frame first, behind garbage", Random(700, 25), {}, infoMp3, false, nullptr},
      {"an Info frame first, a tag in front", {}, tag("Info", 0), infoMp3, true, "Info"},
  };
}

// The names that say MPEG audio, in any letter case; a row's name is one of them.
const char* const kMpegNames[] = {"x.mp3", "x.MP3", "x.Mp2", "x.mp1", "x.mpga", "x.MPA"};

// The packets ffmpeg reads from each file, as an MD5 each ("" for a file it cannot read), in
// one run of the tool.
std::vector<std::string> AudioMd5s(const std::vector<std::string>& Files, const std::string& Dir) {
  std::string command = "ffmpeg -nostdin -v error -y";
  for (const std::string& f : Files) command += " -i " + ctest::Quote(f);
  for (size_t i = 0; i < Files.size(); ++i)
    command += " -map " + std::to_string(i) + ":a -c copy -f md5 " + ctest::Quote(Dir + "/md5-" + std::to_string(i));
  ctest::Run(command);
  std::vector<std::string> sums;
  for (size_t i = 0; i < Files.size(); ++i) {
    const Bytes b = ReadFile(Dir + "/md5-" + std::to_string(i));
    sums.emplace_back(b.begin(), std::find(b.begin(), b.end(), '\n'));
    ::unlink((Dir + "/md5-" + std::to_string(i)).c_str());
  }
  return sums;
}

TEST(TagFileDecision, GenuineMp3sAreTaggedWithTheirAudioKept) {
  if (!ctest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  const Bytes& mp3 = EncodedMp3();
  ASSERT_GT(mp3.size(), 1000u);
  TempDir dir;
  const std::string made = dir / "info.mp3", made25 = dir / "mpeg25.mp3";
  int status = -1;
  ctest::Run("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.5 -c:a libmp3lame -b:a 64k -id3v2_version 0 "
             "-f mp3 " + ctest::Quote(made) + " -ar 8000 -c:a libmp3lame -b:a 8k -id3v2_version 0 -write_xing 0 "
             "-f mp3 " + ctest::Quote(made25),
             &status);
  ASSERT_EQ(status, 0);
  const Bytes infoMp3 = ReadFile(made), mpeg25 = ReadFile(made25);
  const Bytes info = S("Info");
  ASSERT_GT(infoMp3.size(), 200u);
  ASSERT_TRUE(std::search(infoMp3.begin(), infoMp3.begin() + 200, info.begin(), info.end()) != infoMp3.begin() + 200);
  ASSERT_GE(mpeg25.size(), 4u);
  ASSERT_EQ(mpeg25[1] & 0x18, 0x00);  // version bits of MPEG-2.5

  const std::vector<GenuineCase> cases = GenuineCases(mp3, infoMp3, mpeg25);
  // Each case's file as it was, after the save and after a removal, each under its name.
  std::vector<std::string> originals, saved, removed;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string sub = dir / std::to_string(i);
    ctest::Run("mkdir -p " + ctest::Quote(sub + "/saved") + " " + ctest::Quote(sub + "/removed"));
    const std::string name = kMpegNames[i % std::size(kMpegNames)];
    originals.push_back(sub + "/" + name);
    saved.push_back(sub + "/saved/" + name);
    removed.push_back(sub + "/removed/" + name);
    WriteFile(originals.back(), Cat({cases[i].Head, cases[i].OldTag, cases[i].Audio}));
  }
  const std::vector<std::string> audio = AudioMd5s(originals, dir.Path());

  for (size_t i = 0; i < cases.size(); ++i) {
    const GenuineCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    const Bytes original = Cat({c.Head, c.OldTag, c.Audio});
    const std::string& path = saved[i];
    WriteFile(path, original);
    ASSERT_FALSE(audio[i].empty());

    // Reading finds the old tag behind whatever stands in front of it, and changes nothing.
    TID3v2Tag tag;
    const int loaded = tag.LoadFromFile(path);
    if (c.Title) {
      ASSERT_EQ(loaded, 0);
      EXPECT_EQ(tag.GetUnicodeText("TIT2"), c.Title);
    }
    EXPECT_TRUE(ReadFile(path) == original);

    ASSERT_TRUE(tag.SetUnicodeText("TIT2", "New title"));
    ASSERT_TRUE(tag.SetUnicodeText("TALB", "Album \xC3\xA9"));
    ASSERT_EQ(tag.SaveToFile(path), 0);
    const Bytes after = ReadFile(path);
    const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
    ASSERT_GT(size, 0u);
    EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == Kept(c));

    TID3v2Tag back;
    ASSERT_EQ(back.LoadFromFile(path), 0);
    EXPECT_EQ(back.GetUnicodeText("TIT2"), "New title");
    {
      TagLib::MPEG::File f(path.c_str());
      ASSERT_TRUE(f.isValid());
      ASSERT_TRUE(f.hasID3v2Tag());
      EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "New title");
      EXPECT_EQ(f.ID3v2Tag()->album().to8Bit(true), "Album \xC3\xA9");
    }
    if (HaveMutagen()) {
      // mutagen's tag reader itself: its whole-file probe gives up on some of the junk (2 KB of
      // 0xFF) before it looks at the tag.
      auto frames = ctest::MutagenFrames(path);
      EXPECT_EQ(frames["TIT2"], "New title");
      EXPECT_EQ(frames["TALB"], "Album \xC3\xA9");
    }

    // The stream, which has no name, and a name that says nothing, take the tag only where the
    // content says MPEG audio on its own.
    TMemoryStream stream(original.data(), original.size());
    EXPECT_EQ(tag.SaveToStream(stream), c.ByContent ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    EXPECT_TRUE(c.ByContent ? stream.Bytes() == after : stream.Bytes() == original);
    const std::string other = dir / "x.bin";
    WriteFile(other, original);
    EXPECT_EQ(tag.SaveToFile(other), c.ByContent ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    EXPECT_TRUE(ReadFile(other) == (c.ByContent ? after : original));

    // A removal decides the same way: the old tag goes, what stood in front stays.
    WriteFile(removed[i], original);
    EXPECT_EQ(RemoveID3v2TagFromFile(removed[i]), 0);
    const Bytes left = ReadFile(removed[i]);
    if (c.Audio.size() > 3 && std::equal(c.Audio.begin(), c.Audio.begin() + 3, S("ID3").begin())) {
      EXPECT_TRUE(left == Cat({c.Head, mp3}));  // tags in a row all go
    } else {
      EXPECT_TRUE(left == Kept(c));
    }
    WriteFile(other, original);
    EXPECT_EQ(RemoveID3v2TagFromFile(other), c.ByContent ? 0 : ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
    if (!c.ByContent) {
      EXPECT_TRUE(ReadFile(other) == original);
    }
  }

  // ffmpeg reads the same audio packets after the save and after the removal.
  EXPECT_EQ(AudioMd5s(saved, dir.Path()), audio);
  EXPECT_EQ(AudioMd5s(removed, dir.Path()), audio);
}

}  // namespace
