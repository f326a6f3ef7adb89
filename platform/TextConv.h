// Text conversions between UTF-8 (the program's own text), UTF-16 in either byte order and
// Windows-1252 (the 8-bit text of ID3 tags). Malformed input never throws: bad sequences
// become U+FFFD, and characters that Windows-1252 lacks become '?'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// UTF-16 as bytes (no byte-order mark is read or written here); an odd last byte is dropped.
std::string Utf16BytesToUtf8(const uint8_t* data, size_t size, bool bigEndian);
std::string Utf8ToUtf16Bytes(std::string_view utf8, bool bigEndian);

std::string Cp1252ToUtf8(std::string_view cp1252);
void AppendCp1252AsUtf8(std::string& out, std::string_view cp1252);
// `lossless` (when given) tells whether every character had a Windows-1252 byte.
std::string Utf8ToCp1252(std::string_view utf8, bool* lossless = nullptr);

bool IsValidUtf8(std::string_view text);

// Decodes one code point at `pos` and advances it; U+FFFD for a malformed sequence.
char32_t NextCodePoint(std::string_view utf8, size_t& pos);
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace platform
