// Syncsafe integers, unsynchronisation, compression and CRC-32.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

using namespace id3test;

namespace {

// Runs the in-place transform on a copy of the input held in a memory stream, expects success, and
// returns the rewritten bytes.
Bytes Apply(const Bytes& in) {
  TMemoryStream s(in.data(), in.size());
  EXPECT_TRUE(ApplyUnsynchronisationInPlace(s));
  return s.Bytes();
}

// The inverse of Apply, with the same copy-and-return pattern.
Bytes Remove(const Bytes& in) {
  TMemoryStream s(in.data(), in.size());
  EXPECT_TRUE(RemoveUnsynchronisationInPlace(s));
  return s.Bytes();
}

TEST(ID3v2Transforms, SyncSafeIntegers) {
  uint8_t b[4];
  // Each byte carries 7 bits with the top bit clear: 200 = 1·128 + 72, giving 00 00 01 48.
  EncodeSyncSafeInteger(200, b, 4);
  EXPECT_EQ(Bytes(b, b + 4), B({0, 0, 1, 0x48}));
  struct Case {
    Bytes bytes;
    uint32_t value;
  } cases[] = {{B({0, 0, 1, 0x48}), 200},
               {B({0x7F, 0x7F, 0x7F, 0x7F}), 268435455},
               {B({0xFF, 0xFF, 0xFF, 0xFF}), 268435455},
               {B({0, 0, 0, 0x7F}), 127},
               {B({0, 0, 0x01, 0x00}), 128}};
  for (const auto& c : cases) {
    // Starting at 1 shows that the decoder overwrites the output rather than adding to it.
    uint32_t v = 1;
    DecodeSyncSafeInteger(c.bytes.data(), 4, v);
    EXPECT_EQ(v, c.value);
  }
  // Bits beyond 28 are dropped.
  EncodeSyncSafeInteger(0x1FFFFFFF, b, 4);
  // 0x1FFFFFFF loses its 29th bit and is written as 0x0FFFFFFF.
  EXPECT_EQ(Bytes(b, b + 4), B({0x7F, 0x7F, 0x7F, 0x7F}));
  // The values sit on the 7-bit boundaries (127/128 and 16383/16384) where a carry moves into the
  // next byte.
  for (uint32_t v : {0u, 1u, 127u, 128u, 16383u, 16384u, 0x0FFFFFFFu}) {
    uint32_t back;
    EncodeSyncSafeInteger(v, b, 4);
    DecodeSyncSafeInteger(b, 4, back);
    EXPECT_EQ(back, v);
    for (uint8_t x : b) EXPECT_LT(x, 0x80);
  }
}

TEST(ID3v2Transforms, UnsynchronisationCases) {
  struct Case {
    Bytes plain, unsynced;
  } apply[] = {{B({0xFF, 0xE0}), B({0xFF, 0x00, 0xE0})},
               {B({0xFF, 0x00}), B({0xFF, 0x00, 0x00})},
               {B({0xFF, 0x41}), B({0xFF, 0x41})},
               {B({0xFF, 0xFF, 0xFF}), B({0xFF, 0x00, 0xFF, 0x00, 0xFF})},
               {B({0x41, 0xFF}), B({0x41, 0xFF})},  // nothing after a final FF
               {Bytes(), Bytes()}};
  for (const auto& c : apply) EXPECT_EQ(Apply(c.plain), c.unsynced);

  // Removal drops a 00 that follows FF, and a 00 before an FF stays.
  EXPECT_EQ(Remove(B({0xFF, 0x00, 0x00})), B({0xFF, 0x00}));
  EXPECT_EQ(Remove(B({0xFF, 0x00, 0xE0})), B({0xFF, 0xE0}));
  EXPECT_EQ(Remove(B({0x00, 0xFF})), B({0x00, 0xFF}));
}

TEST(ID3v2Transforms, UnsynchronisationCarriesStateAcrossBlocks) {
  // Apply works in 30,720-byte blocks, removal in 61,440-byte blocks.
  Bytes plain(30721, 0x11);
  // The FF is the last byte of the first 30,720-byte block and the F0 the first of the next. The
  // 00 is inserted only if the trailing FF is remembered across the block boundary.
  plain[30719] = 0xFF;
  plain[30720] = 0xF0;
  Bytes out = Apply(plain);
  ASSERT_EQ(out.size(), plain.size() + 1);
  EXPECT_EQ(Bytes(out.begin() + 30719, out.end()), B({0xFF, 0x00, 0xF0}));

  Bytes coded(61441, 0x22);
  // The FF 00 pair likewise straddles the 61,440-byte removal block, and the 00 must still be
  // dropped.
  coded[61439] = 0xFF;
  coded[61440] = 0x00;
  Bytes back = Remove(coded);
  ASSERT_EQ(back.size(), coded.size() - 1);
  EXPECT_EQ(back.back(), 0xFF);

  // The stream forms honour Count and the source position.
  Bytes src = Cat({B({1, 2, 3}), plain});
  // Position 3 skips the 1 2 3 prefix, and Count stops the copy at the end of plain. The output
  // must equal the in-place result.
  TMemoryStream in(src.data(), src.size()), dest;
  in.SetPosition(3);
  EXPECT_TRUE(ApplyUnsynchronisationToStream(in, dest, static_cast<int64_t>(plain.size())));
  EXPECT_EQ(dest.Bytes(), out);
}

TEST(ID3v2Transforms, ApplyThenRemoveGivesBackAnyInput) {
  // The fixed seed makes every round repeatable, and sizes up to 199,999 cross both block sizes
  // several times.
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    size_t n = rng() % 200000;
    Bytes plain(n);
    // Many FF, 00 and E0+ bytes, so that every rule is exercised.
    const uint8_t pool[] = {0xFF, 0x00, 0xE0, 0xFE, 0x41, 0xFF, 0xF0};
    for (auto& b : plain) b = pool[rng() % sizeof pool];
    Bytes coded = Apply(plain);
    // After applying, no FF may be followed by a byte of E0 or above.
    for (size_t i = 1; i < coded.size(); ++i)
      ASSERT_FALSE(coded[i - 1] == 0xFF && coded[i] >= 0xE0) << "false sync at " << i;
    ASSERT_EQ(Remove(coded), plain) << "round " << round;
  }
}

TEST(ID3v2Transforms, FrameUnsynchronisationSetsTheFlag) {
  TID3v2Frame f;
  f.Stream.LoadFromBuffer("\xFF\xE0", 2);
  // The frame methods transform the body and keep the Unsynchronised flag in step with it.
  EXPECT_TRUE(f.ApplyUnsynchronisation());
  EXPECT_TRUE(f.Unsynchronised);
  EXPECT_EQ(Body(f), B({0xFF, 0x00, 0xE0}));
  EXPECT_TRUE(f.RemoveUnsynchronisation());
  EXPECT_FALSE(f.Unsynchronised);
  EXPECT_EQ(Body(f), B({0xFF, 0xE0}));
}

TEST(ID3v2Transforms, CompressAndDecompress) {
  TID3v2Frame empty;
  // An empty body cannot be compressed, and the flag stays clear.
  EXPECT_FALSE(empty.Compress());
  EXPECT_FALSE(empty.Compressed);

  TID3v2Frame f;
  f.Stream.LoadFromBuffer("Hello", 5);
  ASSERT_TRUE(f.Compress());
  EXPECT_TRUE(f.Compressed);
  // Compression also turns on the data length indicator and records the plain size, here 5.
  EXPECT_TRUE(f.DataLengthIndicator);
  EXPECT_EQ(f.DataLengthIndicatorValue, 5u);
  // A zlib stream at the maximum level, which zlib itself inflates.
  Bytes z = Body(f);
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0xDA);
  // uncompress takes the buffer size in n and returns the inflated length there.
  uLongf n = 64;
  Bytes plain(n);
  ASSERT_EQ(uncompress(plain.data(), &n, z.data(), static_cast<uLong>(z.size())), Z_OK);
  plain.resize(n);
  EXPECT_EQ(plain, S("Hello"));

  ASSERT_TRUE(f.DeCompress());
  EXPECT_EQ(Body(f), S("Hello"));
  EXPECT_FALSE(f.Compressed);
  EXPECT_FALSE(f.DataLengthIndicator);

  // Big bodies grow the output buffer several times.
  Bytes big(3 << 20);
  // 3 MiB of a repeating seven-byte pattern must shrink below 1%, about 31 KB. The pattern also
  // grows the inflate buffer several times on the way back.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 7);
  TID3v2Frame g;
  g.Stream.LoadFromBuffer(big.data(), big.size());
  ASSERT_TRUE(g.Compress());
  EXPECT_LT(g.Stream.ByteCount(), big.size() / 100);
  ASSERT_TRUE(g.DeCompress());
  EXPECT_EQ(Body(g), big);
}

// Data that deflate cannot shrink makes the compressed body larger than the body itself.
TEST(ID3v2Transforms, IncompressibleBodiesRoundTrip) {
  Bytes noise(300 * 1024);
  uint32_t x = 12345;
  for (auto& b : noise) {
    // A fixed linear congruential sequence, taking the top byte of each state, gives the same
    // noise on every run.
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  TID3v2Frame f;
  f.Stream.LoadFromBuffer(noise.data(), noise.size());
  ASSERT_TRUE(f.Compress());
  // Compression still reports success when the output is larger than the input.
  EXPECT_GT(f.Stream.ByteCount(), noise.size());
  ASSERT_TRUE(f.DeCompress());
  EXPECT_EQ(Body(f), noise);
}

// The decompressed size a frame announces guides the inflating only as far as it can be true.
TEST(ID3v2Transforms, AnnouncedSizesThatAreWrong) {
  // Plain text is deflated once, then loaded as a compressed body under different announced sizes.
  Bytes text(100000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  const Bytes z = Deflate(text);
  struct Case {
    const char* what;
    uint32_t announced;
    bool inflates;
  } cases[] = {
      {"exact", uint32_t(text.size()), true},
      {"larger", uint32_t(text.size() + 5000), true},
      {"more than deflate could reach", 200u << 20, true},
      {"smaller", uint32_t(text.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TID3v2Frame f;
    f.Stream.LoadFromBuffer(z.data(), z.size());
    f.Compressed = f.DataLengthIndicator = true;
    f.DataLengthIndicatorValue = c.announced;
    EXPECT_EQ(f.DeCompress(), c.inflates);
    EXPECT_EQ(Body(f), c.inflates ? text : z);
  }
}

TEST(ID3v2Transforms, DecompressFailuresLeaveTheFrameAsItWas) {
  TID3v2Frame four;
  // A two-byte header followed by two bytes of data cannot be inflated. The flag must stay set.
  four.Stream.LoadFromBuffer("\x78\xDA\x01\x02", 4);
  four.Compressed = true;
  EXPECT_FALSE(four.DeCompress());
  EXPECT_TRUE(four.Compressed);

  TID3v2Frame garbage;
  garbage.Stream.LoadFromBuffer("not zlib data", 13);
  garbage.Compressed = true;
  EXPECT_FALSE(garbage.DeCompress());
  EXPECT_EQ(Body(garbage), S("not zlib data"));
  EXPECT_TRUE(garbage.Compressed);

  TID3v2Frame truncated;
  truncated.Stream.LoadFromBuffer("a long enough text to compress, a long enough text", 51);
  ASSERT_TRUE(truncated.Compress());
  Bytes z = Body(truncated);
  // Dropping 6 bytes cuts off zlib's 4-byte checksum and part of the deflate data.
  z.resize(z.size() - 6);
  truncated.Stream.LoadFromBuffer(z.data(), z.size());
  EXPECT_FALSE(truncated.DeCompress());
  // On failure the body is the truncated input, not partial output.
  EXPECT_EQ(Body(truncated), z);
  EXPECT_TRUE(truncated.Compressed);
}

TEST(ID3v2Transforms, CRC32) {
  TMemoryStream empty;
  // Starting at 1 shows that an empty stream resets crc to 0 and returns false.
  uint32_t crc = 1;
  EXPECT_FALSE(StreamCRC32(empty, crc));
  EXPECT_EQ(crc, 0u);
  TMemoryStream check("123456789", 9);
  EXPECT_TRUE(StreamCRC32(check, crc));
  // CBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(crc, 0xCBF43926u);
  // UpdateCRC32 works on the raw register: it starts at FFFFFFFF, the caller complements the final
  // value, and splitting the input gives the same result.
  uint32_t running = 0xFFFFFFFF;
  UpdateCRC32("1234", 4, running);
  UpdateCRC32("56789", 5, running);
  EXPECT_EQ(~running, 0xCBF43926u);
}

TEST(ID3v2Transforms, TagCRCCoversThePlainFramesAndKeepsTheUnsynchronisationFlag) {
  TID3v2Tag tag;
  tag.SetText("TIT2", "Title");
  int i = tag.AddFrame("APIC");
  // The picture bytes hold FF E0 and FF 00, which unsynchronisation would change.
  Bytes pic = B({0, 'i', 'm', 'a', 'g', 'e', '/', 'x', 0, 3, 0, 0xFF, 0xE0, 0xFF, 0x00});
  tag.Frames[i]->Stream.LoadFromBuffer(pic.data(), pic.size());

  // The frames as written without unsynchronisation.
  TMemoryStream plainTag;
  ASSERT_EQ(tag.SaveTagToStream(plainTag, 0), 0);
  Bytes frames(plainTag.Bytes().begin() + 10, plainTag.Bytes().end());
  // The expected CRC is zlib's crc32 over everything after the 10-byte header of the tag saved
  // plainly.
  uint32_t expected = crc32(0, frames.data(), static_cast<uInt>(frames.size()));
  EXPECT_EQ(tag.CalculateTagCRC32(), expected);

  tag.Unsynchronised = true;
  // Setting the tag flag changes neither the CRC, nor the flag itself, nor any frame body.
  EXPECT_EQ(tag.CalculateTagCRC32(), expected);
  EXPECT_TRUE(tag.Unsynchronised);
  EXPECT_EQ(Body(*tag.Frames[i]), pic);
}

TEST(ID3v2Transforms, UnsynchronisationOnAllFramesOfA24Tag) {
  TID3v2Tag tag;
  tag.MajorVersion = 4;
  for (const char* id : {"PRIV", "GEOB"}) {
    int i = tag.AddFrame(id);
    tag.Frames[i]->Stream.LoadFromBuffer("\xFF\xF0", 2);
  }
  // The second frame is already FF 00 F0. Running over all frames must not add a second 00 to it.
  tag.Frames[1]->ApplyUnsynchronisation();  // already done: left alone
  EXPECT_TRUE(tag.ApplyUnsynchronisationOnAllFrames());
  EXPECT_TRUE(tag.Unsynchronised);
  for (auto& f : tag.Frames) {
    EXPECT_TRUE(f->Unsynchronised);
    EXPECT_EQ(Body(*f), B({0xFF, 0x00, 0xF0}));
  }
  // Removal clears the tag flag and each frame's flag and restores FF F0 in both bodies.
  EXPECT_TRUE(tag.RemoveUnsynchronisationOnAllFrames());
  EXPECT_FALSE(tag.Unsynchronised);
  for (auto& f : tag.Frames) {
    EXPECT_FALSE(f->Unsynchronised);
    EXPECT_EQ(Body(*f), B({0xFF, 0xF0}));
  }
}

TEST(ID3v2Transforms, UnsynchronisationOfA23TagIsDoneByTheWriterForTheWholeFrameArea) {
  TID3v2Tag tag;
  int i = tag.AddFrame("PRIV");
  tag.Frames[i]->Stream.LoadFromBuffer("\xFF\xF0", 2);
  // For a 2.3 tag only the tag flag is set, and the frame and its body stay plain.
  EXPECT_TRUE(tag.ApplyUnsynchronisationOnAllFrames());
  EXPECT_TRUE(tag.Unsynchronised);
  // The body stays plain: the tag flag alone tells the writer.
  EXPECT_EQ(Body(*tag.Frames[i]), B({0xFF, 0xF0}));
  EXPECT_FALSE(tag.Frames[i]->Unsynchronised);
  TMemoryStream out;
  ASSERT_EQ(tag.SaveTagToStream(out, 0), 0);
  // The size field counts the plain body; the 00 is inserted into the area afterwards.
  EXPECT_EQ(out.Bytes(), Tag(3, 0x80, Cat({S("PRIV"), BE32(2), B({0, 0, 0xFF, 0x00, 0xF0})})));
  EXPECT_TRUE(tag.RemoveUnsynchronisationOnAllFrames());
  EXPECT_FALSE(tag.Unsynchronised);
}

}  // namespace
