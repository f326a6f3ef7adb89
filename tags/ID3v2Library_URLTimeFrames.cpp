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
#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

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
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::URL)) return std::string();
    // Some writers end the URL with a terminator; it is no part of the link.
    return Latin1ToUtf8(TBodyReader(*Frames[FrameIndex]).ReadString8());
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
    return ReplaceBody(*Frames[FrameIndex], Utf8ToLowBytes(URL));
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
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::UserURL)) return url;
    TBodyReader body(*Frames[FrameIndex]);
    uint8_t encoding = 0;
    if (!body.ReadByte(encoding)) return url;
    switch (encoding) {
      case kLatin1:
        Description = Latin1ToUtf8(body.ReadString8());
        break;
      case kUtf16: {
        bool bigEndian = false;
        body.ReadMark(bigEndian);
        Description = DecodeUtf16(body.ReadString16(), bigEndian);
        break;
      }
      case kUtf16BE:
        Description = DecodeUtf16(body.ReadString16(), true);
        break;
      case kUtf8:
        Description = CleanUtf8(body.ReadString8());
        break;
      default:
        break;  // no description: the URL follows the encoding byte
    }
    url = platform::Cp1252ToUtf8(body.ReadString8());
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
                       kNul8 + Utf8ToLowBytes(Description) + kNul8 +
                           Utf8ToLowBytes(URL));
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
                                                kNul8 + URL +
                                                kNul8);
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
                           Utf16LE(Description) +
                           kNul16 + Utf8ToLowBytes(URL));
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
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::Time)) return 0;
    TBodyReader body(*Frames[FrameIndex]);
    uint8_t encoding = 0;
    if (!body.ReadByte(encoding)) return 0;
    std::u16string text;
    switch (encoding) {
      case kLatin1:
        for (unsigned char b : body.ReadRest()) text.push_back(b);
        break;
      case kUtf16: {
        bool bigEndian = false;
        body.ReadMark(bigEndian);
        text = platform::Utf8ToUtf16(DecodeUtf16(body.ReadString16(), bigEndian));
        break;
      }
      case kUtf16BE:
        text = platform::Utf8ToUtf16(DecodeUtf16(body.ReadString16(), true));
        break;
      case kUtf8:
        text = platform::Utf8ToUtf16(body.ReadRest());
        break;
      default:
        // Not an encoding byte: the whole body is the text.
        body.SetPosition(0);
        for (unsigned char b : body.ReadRest()) text.push_back(b);
        break;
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
    return ReplaceBody(*Frames[FrameIndex], kNul8 + text + kNul8);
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
