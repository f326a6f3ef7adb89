// Helpers for the tests of the multi-field frame accessors: a frame with a raw body, language
// codes and UTF-16 bytes written out by hand.
#pragma once

#include <string>

#include "ID3v2TestUtil.h"
#include "tags/ID3v2Library.h"

namespace frametest {

using id3test::Bytes;

// Appends a frame with that identifier and body; returns its index.
inline int AddRaw(TID3v2Tag& tag, const std::string& id, const Bytes& body) {
  int i = tag.AddFrame(id);
  if (i >= 0) tag.Frames[i]->Stream.LoadFromBuffer(body.data(), body.size());
  return i;
}

inline TLanguageID Lang(const char* code) {
  return {static_cast<uint8_t>(code[0]), static_cast<uint8_t>(code[1]), static_cast<uint8_t>(code[2])};
}

// ASCII text as UTF-16 code units, without terminator.
inline Bytes LE(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}
inline Bytes BE(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

}  // namespace frametest
