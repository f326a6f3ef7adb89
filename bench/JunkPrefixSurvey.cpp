// How often random junk in front of a genuine MP3 named .mp3 keeps a save from tagging it: the
// false matches of the whole table of other formats' signatures, and whatever else refuses
// such a file. Not a benchmark of speed: a survey, run by hand.
//
// Each prefix is random bytes of a random length from 1 to the maximum, in front of an MP3 that
// the ffmpeg tool encodes (1 s of a sine, MPEG-1 Layer III, no tag, no VBR header). The decision
// is the one a save takes (FindLeadingTag with the name "x.mp3"). The report counts the verdicts,
// and for every refusal names the signature that matched (its offset and bytes, or the check
// alone) and shows the prefix's first bytes, so that a real header in the junk can be told from
// a false match.
//
//   bench_junk_prefixes [prefixes] [longest prefix] [seed]   (default 100000 4096 1)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tags/ID3v2Containers.h"
#include "tags/ID3v2ContainersInternal.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_junk_prefixes: %s\n", what.c_str());
  std::exit(1);
}

uint64_t Next(uint64_t& x) {  // splitmix64
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Bytes EncodedMp3(const fs::path& Dir) {
  const std::string file = (Dir / "genuine.mp3").string();
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=1 -c:a libmp3lame -b:a 128k "
      "-id3v2_version 0 -write_xing 0 -f mp3 '" + file + "'";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the ffmpeg tool could not make the MP3");
  std::ifstream f(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    out += b;
  }
  return out;
}

std::string Printable(std::string_view s) {
  std::string out;
  char b[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  const long longest = argc > 2 ? std::atol(argv[2]) : 4096;
  uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  if (count < 1 || longest < 1) Fail("usage: bench_junk_prefixes [prefixes] [longest prefix] [seed]");
  const fs::path dir = fs::temp_directory_path() / ("bench_junk_prefixes." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Bytes mp3 = EncodedMp3(dir);
  fs::remove_all(dir);
  {
    TMemoryStream alone(mp3.data(), mp3.size());
    if (FindLeadingTag(alone, "x.mp3").Verdict != lvMPEG) Fail("the MP3 alone is not taken for MPEG audio");
  }

  long verdicts[4] = {};
  std::map<int, long> bySignature;
  std::vector<std::string> refusals;
  const uint64_t first = seed;
  Bytes data;
  for (long i = 0; i < count; ++i) {
    const size_t length = 1 + static_cast<size_t>(Next(seed) % static_cast<uint64_t>(longest));
    data.resize(length);
    for (size_t at = 0; at < length; at += 8) {
      const uint64_t r = Next(seed);
      for (size_t k = 0; k < 8 && at + k < length; ++k) data[at + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    data.insert(data.end(), mp3.begin(), mp3.end());
    TMemoryStream stream(data.data(), data.size());
    const TLeadingTag lead = FindLeadingTag(stream, "x.mp3");
    ++verdicts[lead.Verdict];
    if (lead.Accepted) continue;
    std::string why;
    if (lead.Verdict == lvOtherKind) {
      int64_t offset = 0;
      std::string_view bytes;
      const int index = id3container::MatchingSignature(stream, &offset, &bytes);
      ++bySignature[index];
      why = "signature " + std::to_string(index) + " (offset " + std::to_string(offset) + ", \"" +
            Printable(bytes) + "\"" + (bytes.empty() ? ", a check alone" : "") + ")";
    } else {
      why = "no audio found";
    }
    refusals.push_back("  prefix " + std::to_string(i) + ", " + std::to_string(length) + " bytes, " + why +
                       ": " + Hex(data.data(), std::min<size_t>(16, length)));
  }

  std::printf("bench_junk_prefixes: %ld random prefixes of 1 to %ld bytes (seed %llu) in front of a "
              "%zu-byte MP3 named x.mp3\n",
              count, longest, static_cast<unsigned long long>(first), mp3.size());
  std::printf("  MPEG by content: %ld\n  ambiguous, taken by the name: %ld\n  another kind (refused): %ld\n"
              "  no audio found (refused): %ld\n",
              verdicts[lvMPEG], verdicts[lvAmbiguous], verdicts[lvOtherKind], verdicts[lvNoAudio]);
  for (const auto& [index, n] : bySignature) std::printf("  signature %d: %ld\n", index, n);
  std::printf("refusals (%zu):\n", refusals.size());
  for (const std::string& r : refusals) std::printf("%s\n", r.c_str());
  return 0;
}
