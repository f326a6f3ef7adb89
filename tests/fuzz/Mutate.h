// Random damage for the fuzz drivers run by hand: byte flips, truncations, duplicated,
// dropped or overwritten blocks, one to eight of them per mutant.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fuzz {

inline std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  if (bytes.empty()) return bytes;
  auto pick = [&](size_t n) { return size_t(rng() % (n ? n : 1)); };
  const int edits = 1 + int(rng() % 8);
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    switch (rng() % 5) {
      case 0:  // flip a few bytes
        for (int k = 0; k < 1 + int(rng() % 16); ++k) bytes[pick(bytes.size())] ^= uint8_t(1 + rng() % 255);
        break;
      case 1:  // cut the tail
        bytes.resize(pick(bytes.size()) + 1);
        break;
      case 2: {  // duplicate a block
        const size_t at = pick(bytes.size()), len = std::min<size_t>(1 + pick(4096), bytes.size() - at);
        std::vector<uint8_t> block(bytes.begin() + long(at), bytes.begin() + long(at + len));
        bytes.insert(bytes.begin() + long(pick(bytes.size())), block.begin(), block.end());
        break;
      }
      case 3: {  // drop a block
        const size_t at = pick(bytes.size()), len = std::min<size_t>(1 + pick(4096), bytes.size() - at);
        bytes.erase(bytes.begin() + long(at), bytes.begin() + long(at + len));
        break;
      }
      default:  // overwrite a run with one value
        const size_t at = pick(bytes.size()), len = std::min<size_t>(1 + pick(64), bytes.size() - at);
        std::fill(bytes.begin() + long(at), bytes.begin() + long(at + len), uint8_t(rng()));
        break;
    }
  }
  return bytes;
}

}  // namespace fuzz
