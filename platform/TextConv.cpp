/*
 * Converts text by way of Unicode code points. NextCodePoint decodes UTF-8 one code point at a
 * time, and AppendUtf8 and AppendUtf16 encode them. The UTF-16 byte forms go through a
 * std::u16string. Windows-1252 uses kCp1252High for bytes 0x80..0x9F and takes every other byte as
 * the code point of the same value. Malformed or out-of-range input becomes U+FFFD.
 */
#include "platform/TextConv.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves undefined map to the C1
// control of the same value, so that any byte string round-trips.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// For U+1F600: 0xF600 remains after the subtraction, and it gives 0xD800+0x3D = 0xD83D and
// 0xDC00+0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

}  // namespace

char32_t NextCodePoint(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The caller must keep pos below s.size(); the byte there is read without a check.
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // Stray continuation bytes (0x80..0xBF) and 0xF8..0xFF match none of these forms and are taken
  // as one bad byte.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  size_t i = pos + 1;
  for (int k = 0; k < extra; ++k, ++i) {
    // pos stops at the byte that broke the sequence, so that byte is decoded afresh. For example,
    // "\xC3A" gives U+FFFD and then 'A'.
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) {
      pos = i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  pos = i;
  // The whole sequence is consumed, but overlong forms are refused: C0 80 decodes to 0, which is
  // below min 0x80. Values past U+10FFFF and surrogates are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Replacing these values first means the output is always well-formed UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit (four bytes give two units), so this
  // reservation is never too small.
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) AppendUtf16(out, NextCodePoint(utf8, pos));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone high or low surrogate
    // becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else {
        c = kReplacement;
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string Utf16BytesToUtf8(const uint8_t* data, size_t size, bool bigEndian) {
  std::u16string units;
  units.reserve(size / 2);
  // Stopping at i + 1 < size drops an odd last byte.
  for (size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(bigEndian ? static_cast<char16_t>((data[i] << 8) | data[i + 1])
                              : static_cast<char16_t>((data[i + 1] << 8) | data[i]));
  }
  return Utf16ToUtf8(units);
}

std::string Utf8ToUtf16Bytes(std::string_view utf8, bool bigEndian) {
  std::u16string units = Utf8ToUtf16(utf8);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (bigEndian) {
      out.push_back(hi), out.push_back(lo);
    } else {
      out.push_back(lo), out.push_back(hi);
    }
  }
  return out;
}

std::string Cp1252ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendCp1252AsUtf8(out, s);
  return out;
}

void AppendCp1252AsUtf8(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII stays as it is: runs of it go over in one piece (texts run to megabytes).
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    auto b = static_cast<unsigned char>(s[run]);
    // The byte 0x80 becomes U+20AC, three UTF-8 bytes. Bytes from 0xA0 up equal their code points.
    AppendUtf8(out, b < 0xA0 ? kCp1252High[b - 0x80] : b);
    i = run + 1;
  }
}

std::string Utf8ToCp1252(std::string_view utf8, bool* lossless) {
  std::string out;
  out.reserve(utf8.size());
  bool ok = true;
  for (size_t pos = 0; pos < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, pos);
    // The five undefined bytes are in the table as C1 controls, so they map back to themselves.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int found = -1;
    for (int i = 0; i < 32; ++i) {
      if (kCp1252High[i] == cp) {
        found = i;
        break;
      }
    }
    if (found >= 0) {
      out.push_back(static_cast<char>(0x80 + found));
    } else {
      // U+FFFD from malformed UTF-8 also lands here and turns into '?'.
      out.push_back('?');
      ok = false;
    }
  }
  if (lossless) *lossless = ok;
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t cp = NextCodePoint(text, pos);
    // NextCodePoint returns U+FFFD both for a decoding failure and for a literal EF BF BD, so the
    // bytes it consumed tell the two apart.
    if (cp == kReplacement) {
      // A literal U+FFFD is valid; a decoding failure is not.
      if (pos - start != 3 || text.substr(start, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

}  // namespace platform
