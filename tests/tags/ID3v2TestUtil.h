// Helpers for the ID3v2 tests: raw tag and frame builders, synthetic MPEG audio and hashing;
// folders, files and the Python peers come from the shared tag test support.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ContainerTestSupport.h"
#include "tags/ID3v2Library.h"

namespace id3test {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

inline Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes BE32(uint32_t v) { return B({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

inline Bytes SyncSafe(uint32_t v) {
  return B({int((v >> 21) & 0x7F), int((v >> 14) & 0x7F), int((v >> 7) & 0x7F), int(v & 0x7F)});
}

// Raw frames as they stand in a file.
inline Bytes Frame22(const std::string& id, const Bytes& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return Cat({S(id), B({int(n >> 16), int((n >> 8) & 0xFF), int(n & 0xFF)}), body});
}
inline Bytes Frame23(const std::string& id, const Bytes& body, int flag1 = 0, int flag2 = 0) {
  return Cat({S(id), BE32(static_cast<uint32_t>(body.size())), B({flag1, flag2}), body});
}
inline Bytes Frame24(const std::string& id, const Bytes& body, int flag1 = 0, int flag2 = 0) {
  return Cat({S(id), SyncSafe(static_cast<uint32_t>(body.size())), B({flag1, flag2}), body});
}

// A whole tag: header with the size of everything after it.
inline Bytes Tag(int major, int flags, const Bytes& content, size_t padding = 0) {
  Bytes body = content;
  body.resize(body.size() + padding, 0);
  return Cat({S("ID3"), B({major, 0, flags}), SyncSafe(static_cast<uint32_t>(body.size())), body});
}

// A zlib stream of the bytes, as a compressed frame holds it; empty when zlib fails.
inline Bytes Deflate(const Bytes& plain) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  Bytes out(n);
  if (compress2(out.data(), &n, plain.data(), static_cast<uLong>(plain.size()), 9) != Z_OK) return {};
  out.resize(n);
  return out;
}

// Latin-1 text body: encoding 0, the text, a terminator.
inline Bytes Text0(const std::string& latin1) { return Cat({B({0}), S(latin1), B({0})}); }

// Plausible MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz) with pseudo-random payload, so that
// each file's audio is distinguishable by its hash.
inline Bytes MpegAudio(int frames, uint32_t seed) {
  Bytes out;
  uint32_t x = seed * 2654435761u + 1;
  for (int f = 0; f < frames; ++f) {
    Bytes h = B({0xFF, 0xFB, 0x90, 0x64});
    out.insert(out.end(), h.begin(), h.end());
    for (int i = 0; i < 413; ++i) {
      x = x * 1664525u + 1013904223u;
      out.push_back(static_cast<uint8_t>(x >> 24));
    }
  }
  return out;
}

inline uint64_t Hash(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
inline uint64_t Hash(const Bytes& b, size_t from = 0) {
  return from >= b.size() ? Hash(nullptr, 0) : Hash(b.data() + from, b.size() - from);
}

inline Bytes ReadFile(const std::string& path) { return ctest::ReadFileBytes(path); }
inline void WriteFile(const std::string& path, const Bytes& data) { ctest::WriteFileBytes(path, data); }

inline Bytes Body(const TID3v2Frame& f) { return f.Stream.Bytes(); }

// The identifiers of the tag's frames, in list order.
inline std::vector<std::string> FrameIDs(const TID3v2Tag& tag) {
  std::vector<std::string> ids;
  for (const auto& f : tag.Frames) ids.push_back(FrameIDToString(f->ID));
  return ids;
}

// Unsynchronisation as the ID3 documents define it, written out here independently of the
// library: a zero after every FF that is followed by a zero or a byte of E0 and above.
inline Bytes Unsynchronise(const Bytes& in) {
  Bytes out;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i] == 0xFF && (i + 1 == in.size() || in[i + 1] == 0x00 || in[i + 1] >= 0xE0))
      out.push_back(0x00);
  }
  return out;
}

// Real MPEG-1 Layer III audio from ffmpeg, without a tag or a VBR header frame, made once a run
// (empty when ffmpeg cannot make it), so that a tag written by a test can be put in front of it.
inline const Bytes& EncodedMp3() {
  static const Bytes audio = [] {
    ctest::TempDir dir;
    const std::string file = dir / "a.mp3";
    if (!ctest::MakeMedia("sine=f=440:d=1", "-c:a libmp3lame -b:a 64k -id3v2_version 0 "
                          "-write_xing 0 -f mp3", file))
      return Bytes();
    return ctest::ReadFileBytes(file);
  }();
  return audio;
}

// A tag saved into the file and into a stream of the same bytes is refused as a file of
// another kind, and both keep every byte.
inline void ExpectSaveRefused(const std::string& path, const Bytes& original) {
  WriteFile(path, original);
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
  EXPECT_EQ(tag.SaveToFile(path), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(ReadFile(path) == original);
  TMemoryStream stream(original.data(), original.size());
  EXPECT_EQ(tag.SaveToStream(stream), ID3V2LIBRARY_ERROR_NOT_SUPPORTED_FORMAT);
  EXPECT_TRUE(stream.Bytes() == original);
}

// Saves a title into the file: the tag goes in front of the original bytes, which follow it
// unchanged, and a removal gives the original back.
inline void ExpectTaggedInFront(const std::string& path, const Bytes& original) {
  WriteFile(path, original);
  TID3v2Tag tag;
  ASSERT_TRUE(tag.SetUnicodeText("TIT2", "Title"));
  ASSERT_EQ(tag.SaveToFile(path), 0);
  const Bytes after = ReadFile(path);
  const uint32_t size = ctest::TagTotalSize(after.data(), after.size());
  ASSERT_GT(size, 0u);
  EXPECT_TRUE(Bytes(after.begin() + size, after.end()) == original);
  TID3v2Tag back;
  ASSERT_EQ(back.LoadFromFile(path), 0);
  EXPECT_EQ(back.GetUnicodeText("TIT2"), "Title");
  EXPECT_EQ(RemoveID3v2TagFromFile(path), 0);
  EXPECT_TRUE(ReadFile(path) == original);
}

using ctest::HaveMutagen;
using ctest::Run;
using ctest::TempDir;

}  // namespace id3test
