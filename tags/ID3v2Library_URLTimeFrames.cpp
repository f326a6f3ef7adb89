// URL link frames ("WOAR", "WCOM", ...: the URL fills the body), the user-defined link frame
// "WXXX" (encoding, description, URL) and dates with times held as timestamp text in a text
// frame such as "TDRC".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/TextConv.h"
#include "tags/ID3v2Library.h"

namespace {

std::string Latin1ToUtf8(const std::string& Bytes) {
  std::string out;
  out.reserve(Bytes.size());
  for (unsigned char c : Bytes) platform::AppendUtf8(out, c);
  return out;
}

// Links are 8-bit text: each UTF-16 code unit of the text gives its low byte.
std::string LowBytes(const std::string& Text) {
  std::string out;
  for (char16_t unit : platform::Utf8ToUtf16(Text)) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

std::string CleanUtf8(const std::string& Text) {
  if (platform::IsValidUtf8(Text)) return Text;
  return platform::Utf16ToUtf8(platform::Utf8ToUtf16(Text));
}

bool ReplaceBody(TID3v2Frame& F, const std::string& Body) {
  std::vector<uint8_t> bytes(Body.begin(), Body.end());
  F.BeginNewBody();
  F.Stream.Swap(bytes);
  F.Stream.Seek(0, soEnd);
  return true;
}

// A reading position in a frame body that never passes its end.
class TCursor {
 public:
  explicit TCursor(const TID3v2Frame& F) : FData(F.Stream.Memory()), FSize(F.Stream.ByteCount()) {}
  bool AtEnd() const { return FPos >= FSize; }
  uint8_t Byte() { return AtEnd() ? 0 : FData[FPos++]; }
  // Bytes up to a 00 (consumed, not returned) or the end.
  std::string String8() {
    std::string out;
    while (FPos < FSize) {
      const uint8_t c = FData[FPos++];
      if (c == 0) break;
      out.push_back(static_cast<char>(c));
    }
    return out;
  }
  // Code units up to a zero unit (consumed, not returned) or the end, as stored; a lone byte
  // at the end belongs to no unit and is dropped.
  std::string String16() {
    std::string out;
    while (FPos + 1 < FSize) {
      const uint8_t a = FData[FPos], b = FData[FPos + 1];
      FPos += 2;
      if (a == 0 && b == 0) return out;
      out.push_back(static_cast<char>(a));
      out.push_back(static_cast<char>(b));
    }
    FPos = FSize;
    return out;
  }
  // Two bytes: FE FF means big-endian; any other pair is taken for a little-endian mark.
  bool MarkIsBigEndian() {
    const bool big = FPos + 1 < FSize && FData[FPos] == 0xFE && FData[FPos + 1] == 0xFF;
    FPos = FPos + 2 < FSize ? FPos + 2 : FSize;
    return big;
  }
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(FData) + FPos, FSize - FPos);
    FPos = FSize;
    return out;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

std::string Utf16ToUtf8(const std::string& Units, bool BigEndian) {
  return platform::Utf16BytesToUtf8(reinterpret_cast<const uint8_t*>(Units.data()), Units.size(),
                                    BigEndian);
}

// ---- dates

using namespace std::chrono;

constexpr int64_t kMSecsPerDay = 86400000;
// Day 0 of a TDateTime.
constexpr sys_days kDayZero = sys_days(year(1899) / December / 30);

// The date part counts days, the fraction the time of day; before day 0 the time of day still
// runs forwards, so it is subtracted from the negative day number.
TDateTime ComposeDateTime(const year_month_day& Date, int64_t MSecs) {
  const double day = static_cast<double>((sys_days(Date) - kDayZero).count());
  const double time = static_cast<double>(MSecs) / kMSecsPerDay;
  return day >= 0 ? day + time : day - time;
}

struct TDateTimeParts {
  int Year, Month, Day, Hour, Minute, Second;
};

// False for values outside the years 1 to 9999 (and for NaN), which have no date text.
bool DecomposeDateTime(TDateTime Value, TDateTimeParts& Parts) {
  if (!std::isfinite(Value) || std::fabs(Value) > 3.0e6) return false;
  int64_t day = static_cast<int64_t>(std::trunc(Value));
  // To the nearest millisecond first, so that a time stored a hair below a full second keeps
  // that second; the milliseconds are then dropped.
  int64_t msecs = std::llround(std::fabs(Value - static_cast<double>(day)) * kMSecsPerDay);
  if (msecs >= kMSecsPerDay) {
    msecs -= kMSecsPerDay;
    ++day;
  }
  const year_month_day date{kDayZero + days(day)};
  if (!date.ok() || int(date.year()) < 1 || int(date.year()) > 9999) return false;
  Parts.Year = int(date.year());
  Parts.Month = static_cast<int>(unsigned(date.month()));
  Parts.Day = static_cast<int>(unsigned(date.day()));
  Parts.Hour = static_cast<int>(msecs / 3600000);
  Parts.Minute = static_cast<int>(msecs / 60000 % 60);
  Parts.Second = static_cast<int>(msecs / 1000 % 60);
  return true;
}

// yyyy-MM-ddTHH:mm:ss; a year below 1000 keeps its own number of digits (at least two).
bool TimeText(TDateTime Value, std::string& Text) {
  TDateTimeParts t{};
  if (!DecomposeDateTime(Value, t)) return false;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                t.Minute, t.Second);
  Text = buf;
  return true;
}

// A field at fixed 1-based positions; missing, empty or not plain decimal digits gives 0.
int Field(const std::u16string& Text, size_t First, size_t Length) {
  if (First - 1 >= Text.size()) return 0;
  const std::u16string f = Text.substr(First - 1, Length);
  int value = 0;
  for (char16_t c : f) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// Fields are taken by position whatever the separators are, so "2016", "2016-04" and full
// timestamps all convert; missing date fields take the first valid value.
bool TextToDateTime(const std::u16string& Text, TDateTime& Value) {
  int y = Field(Text, 1, 4), mo = Field(Text, 6, 2), d = Field(Text, 9, 2);
  const int h = Field(Text, 12, 2), mi = Field(Text, 15, 2), s = Field(Text, 18, 2);
  if (y == 0) y = 2000;
  if (mo == 0) mo = 1;
  if (d == 0) d = 1;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return false;
  Value = ComposeDateTime(date, (h * 3600LL + mi * 60LL + s) * 1000);
  return true;
}

}  // namespace

// ---- URL link frames

std::string TID3v2Tag::GetURL(int FrameIndex) {
  try {
    if (!ValidFrameIndex(FrameIndex)) return std::string();
    // Every byte counts, a stored terminator included: the body is the URL.
    return Latin1ToUtf8(TCursor(*Frames[FrameIndex]).Rest());
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string TID3v2Tag::GetURL(const std::string& FrameID) {
  return GetURL(FrameExists(StringToFrameID(FrameID)));
}

bool TID3v2Tag::SetURL(int FrameIndex, const std::string& URL) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], LowBytes(URL));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetURL(const std::string& FrameID, const std::string& URL) {
  return SetURL(FrameForWrite(FrameID), URL);
}

// ---- user-defined links

std::string TID3v2Tag::GetUnicodeUserDefinedURLLink(int FrameIndex, std::string& Description) {
  Description.clear();
  std::string url;
  try {
    if (!ValidFrameIndex(FrameIndex)) return url;
    TCursor c(*Frames[FrameIndex]);
    if (c.AtEnd()) return url;
    switch (c.Byte()) {
      case 0:
        Description = Latin1ToUtf8(c.String8());
        break;
      case 1: {
        const bool big = c.MarkIsBigEndian();
        Description = Utf16ToUtf8(c.String16(), big);
        break;
      }
      case 2:
        Description = Utf16ToUtf8(c.String16(), true);
        break;
      case 3:
        Description = CleanUtf8(c.String8());
        break;
      default:
        break;  // no description: the URL follows the encoding byte
    }
    url = platform::Cp1252ToUtf8(c.String8());
  } catch (const std::exception&) {
  }
  return url;
}

std::string TID3v2Tag::GetUnicodeUserDefinedURLLink(const std::string& FrameID,
                                                    std::string& Description) {
  return GetUnicodeUserDefinedURLLink(FrameExists(StringToFrameID(FrameID)), Description);
}

bool TID3v2Tag::SetUserDefinedURLLink(int FrameIndex, const std::string& URL,
                                      const std::string& Description) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex],
                       std::string(1, '\0') + LowBytes(Description) + std::string(1, '\0') +
                           LowBytes(URL));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUserDefinedURLLink(const std::string& FrameID, const std::string& URL,
                                      const std::string& Description) {
  return SetUserDefinedURLLink(FrameForWrite(FrameID), URL, Description);
}

bool TID3v2Tag::SetUTF8UserDefinedURLLink(int FrameIndex, const std::string& URL,
                                          const std::string& Description) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex], std::string(1, '\x03') + Description +
                                                std::string(1, '\0') + URL +
                                                std::string(1, '\0'));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUTF8UserDefinedURLLink(const std::string& FrameID, const std::string& URL,
                                          const std::string& Description) {
  return SetUTF8UserDefinedURLLink(FrameForWrite(FrameID), URL, Description);
}

bool TID3v2Tag::SetUnicodeUserDefinedURLLink(int FrameIndex, const std::string& URL,
                                             const std::string& Description) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    return ReplaceBody(*Frames[FrameIndex],
                       std::string("\x01\xFF\xFE", 3) +
                           platform::Utf8ToUtf16Bytes(Description, false) +
                           std::string(2, '\0') + LowBytes(URL));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUnicodeUserDefinedURLLink(const std::string& FrameID, const std::string& URL,
                                             const std::string& Description) {
  return SetUnicodeUserDefinedURLLink(FrameForWrite(FrameID), URL, Description);
}

int TID3v2Tag::FindUnicodeUserDefinedURLLinkByDescription(const std::string& Description,
                                                          std::string& URL) {
  const TFrameID wxxx = StringToFrameID("WXXX");
  for (int i = 0; i < FrameCount && i < static_cast<int>(Frames.size()); ++i) {
    if (!FrameIDsEqual(Frames[i]->ID, wxxx)) continue;
    std::string description;
    std::string url = GetUnicodeUserDefinedURLLink(i, description);
    if (description == Description) {
      URL = url;
      return i;
    }
  }
  return -1;
}

bool TID3v2Tag::SetUnicodeUserDefinedURLLinkByDescription(const std::string& Description,
                                                          const std::string& URL) {
  std::string ignored;
  int i = FindUnicodeUserDefinedURLLinkByDescription(Description, ignored);
  if (i < 0) i = AddFrame(StringToFrameID("WXXX"));
  return SetUnicodeUserDefinedURLLink(i, URL, Description);
}

// ---- dates and times

TDateTime TID3v2Tag::GetTime(int FrameIndex) {
  TDateTime value = 0;
  try {
    if (!ValidFrameIndex(FrameIndex)) return 0;
    TCursor c(*Frames[FrameIndex]);
    if (c.AtEnd()) return 0;
    std::u16string text;
    switch (c.Byte()) {
      case 0:
        for (unsigned char b : c.Rest()) text.push_back(b);
        break;
      case 1: {
        const bool big = c.MarkIsBigEndian();
        text = platform::Utf8ToUtf16(Utf16ToUtf8(c.String16(), big));
        break;
      }
      case 2:
        text = platform::Utf8ToUtf16(Utf16ToUtf8(c.String16(), true));
        break;
      case 3:
        text = platform::Utf8ToUtf16(c.Rest());
        break;
      default: {
        // Not an encoding byte: the whole body is the text.
        TCursor whole(*Frames[FrameIndex]);
        for (unsigned char b : whole.Rest()) text.push_back(b);
        break;
      }
    }
    if (!TextToDateTime(text, value)) value = 0;
  } catch (const std::exception&) {
    value = 0;
  }
  return value;
}

TDateTime TID3v2Tag::GetTime(const std::string& FrameID) {
  return GetTime(FrameExists(StringToFrameID(FrameID)));
}

bool TID3v2Tag::SetTime(int FrameIndex, TDateTime DateTime) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::string text;
    if (!TimeText(DateTime, text)) return false;
    return ReplaceBody(*Frames[FrameIndex], std::string(1, '\0') + text + std::string(1, '\0'));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetTime(const std::string& FrameID, TDateTime DateTime) {
  // A value without a date text adds no frame.
  std::string text;
  if (!TimeText(DateTime, text)) return false;
  return SetTime(FrameForWrite(FrameID), DateTime);
}
