// Frames that exist in only one of the two versions a tag is written as. 2.4 folded the year,
// date and time frames into one time stamp, renamed the involved-people list and added frames
// that 2.3 readers do not know. A tag keeps whatever its writer put in, so a tag read as one
// version may hold the other version's frames; saving converts them, the way the common taggers
// convert on their own saves, so that readers of the written version find the year where they
// look for it.
//
// To 2.4: TYER (with TDAT and TIME) becomes TDRC, TORY becomes TDOR, IPLS becomes TIPL; TRDA
// and TSIZ have no counterpart and go. RVAD and EQUA stay: their 2.4 successors have another
// layout that cannot be computed from them, and readers skip frames they do not know.
// To 2.3: TDRC becomes TYER, TDAT and TIME, TDOR becomes TORY, TIPL and TMCL together become
// IPLS, and the other frames new in 2.4 go, except the sort orders of album, performer and
// title (TSOA, TSOP, TSOT): iTunes writes and reads them in 2.3 tags as well, so 2.3 readers
// that sort by them find them there, and the others skip them.
//
// A converted frame takes the place of the first frame it came from. A frame that would be made
// is not made when the tag already has one with its identifier (the values of the tag's own
// frame win), but the frames it would have come from go all the same.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>

#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

constexpr const char* kOnlyIn24[] = {"ASPI", "EQU2", "RVA2", "SEEK", "SIGN", "TDEN",
                                     "TDRL", "TDTG", "TMOO", "TPRO", "TSST"};

// What To24 and To23 below convert or drop, and what they make (unless the tag has it): a size
// measured without converting copies only these frames, so the lists follow the code.
constexpr const char* kConvertedTo24[] = {"TYER", "TDAT", "TIME", "TORY", "IPLS", "TRDA", "TSIZ"};
constexpr const char* kMadeIn24[] = {"TDRC", "TDOR", "TIPL"};
constexpr const char* kConvertedTo23[] = {"TIPL", "TMCL", "TDOR", "TDRC"};
constexpr const char* kMadeIn23[] = {"IPLS", "TORY", "TYER", "TDAT", "TIME"};

template <size_t N>
bool Listed(const TFrameID& ID, const char* const (&List)[N]) {
  return std::any_of(List, List + N,
                     [&ID](const char* id) { return std::memcmp(ID.data(), id, 4) == 0; });
}

bool AllDigits(const std::string& Text, size_t Count = 0) {
  if (Text.empty() || (Count != 0 && Text.size() != Count)) return false;
  return std::all_of(Text.begin(), Text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A 2.4 time stamp read leniently: up to six numbers (year, month, day, hour, minute, second)
// separated by any of - T : / . or blanks; a part that is no number stays unknown.
struct TStamp {
  std::optional<long> Part[6];
};

TStamp ParseStamp(const std::string& Text) {
  TStamp stamp;
  size_t part = 0, i = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  auto isSeparator = [](char c) { return c == '-' || c == 'T' || c == ':' || c == '/' || c == '.'; };
  while (part < 6) {
    const size_t start = i;
    while (i < Text.size() && !isSeparator(Text[i]) && !isBlank(Text[i])) ++i;
    const std::string piece = Text.substr(start, i - start);
    // Nine digits at most: more is no date, and would not fit.
    if (AllDigits(piece) && piece.size() <= 9) stamp.Part[part] = std::stol(piece);
    ++part;
    if (i >= Text.size()) break;
    if (isBlank(Text[i]))
      while (i < Text.size() && isBlank(Text[i])) ++i;
    else
      ++i;
  }
  return stamp;
}

std::string Digits(long Value, int Width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*ld", Width, Value);
  return buf;
}

// The stamp written back: its parts up to the first unknown one.
std::string FormatStamp(const TStamp& Stamp) {
  static const char* kSeparators[] = {"", "-", "-", "T", ":", ":"};
  std::string out;
  for (int i = 0; i < 6 && Stamp.Part[i]; ++i) out += kSeparators[i] + Digits(*Stamp.Part[i], i == 0 ? 4 : 2);
  return out;
}

bool Known(const std::optional<long>& Part) { return Part && *Part != 0; }

class TVersionConverter {
 public:
  explicit TVersionConverter(TID3v2Tag& Tag) : FTag(Tag) {}

  void To24() {
    const int year = Find("TYER"), date = Find("TDAT"), time = Find("TIME");
    if (year >= 0 || date >= 0 || time >= 0) {
      const TStringList years = Values(year), dates = Values(date), times = Values(time);
      TStringList stamps;
      const size_t n = std::max({years.size(), dates.size(), times.size()});
      for (size_t i = 0; i < n; ++i) {
        const std::string y = At(years, i), d = At(dates, i), t = At(times, i);
        if (!AllDigits(y)) continue;
        std::string stamp = y;
        if (AllDigits(d, 4)) {
          stamp += "-" + d.substr(2, 2) + "-" + d.substr(0, 2);
          if (AllDigits(t, 4)) stamp += "T" + t.substr(0, 2) + ":" + t.substr(2, 2) + ":00";
        }
        stamps.push_back(stamp);
      }
      Replace({"TYER", "TDAT", "TIME"}, "TDRC", stamps);
    }
    if (const int original = Find("TORY"); original >= 0) {
      const TStamp stamp = ParseStamp(At(Values(original), 0));
      Replace({"TORY"}, "TDOR", stamp.Part[0] ? TStringList{FormatStamp(stamp)} : TStringList{});
    }
    Rename({"IPLS"}, "TIPL");
    DeleteAll("TRDA");
    DeleteAll("TSIZ");
  }

  void To23() {
    const int involved = Find("TIPL"), musicians = Find("TMCL");
    if (involved >= 0 && musicians >= 0)
      MergeLists(involved, musicians);
    else
      Rename({"TIPL", "TMCL"}, "IPLS");
    if (const int original = Find("TDOR"); original >= 0) {
      const TStamp stamp = ParseStamp(At(Values(original), 0));
      Replace({"TDOR"}, "TORY", Known(stamp.Part[0]) ? TStringList{Digits(*stamp.Part[0], 4)}
                                                     : TStringList{});
    }
    if (const int recorded = Find("TDRC"); recorded >= 0) {
      const TStamp s = ParseStamp(At(Values(recorded), 0));
      const int at = recorded;
      // Inserted in reverse so that they end up as TYER, TDAT, TIME where TDRC stood.
      // Midnight to the minute is how date-only stamps are often padded out: no time.
      if (s.Part[3] && s.Part[4] && (*s.Part[3] != 0 || *s.Part[4] != 0))
        Add(at, "TIME", Digits(*s.Part[3], 2) + Digits(*s.Part[4], 2));
      if (Known(s.Part[1]) && Known(s.Part[2])) Add(at, "TDAT", Digits(*s.Part[2], 2) + Digits(*s.Part[1], 2));
      if (Known(s.Part[0])) Add(at, "TYER", Digits(*s.Part[0], 4));
      DeleteAll("TDRC");
    }
    for (const char* id : kOnlyIn24) DeleteAll(id);
  }

 private:
  int Find(const char* ID) const { return FTag.FrameExists(StringToFrameIDRaw(ID)); }

  TStringList Values(int Index) {
    TStringList list;
    if (Index >= 0) FTag.GetUnicodeTextMultiple(Index, list);
    return list;
  }

  static std::string At(const TStringList& List, size_t I) { return I < List.size() ? List[I] : std::string(); }

  void DeleteAll(const char* ID) {
    for (int i = FTag.FrameCount - 1; i >= 0; --i)
      if (std::memcmp(FTag.Frames[i]->ID.data(), ID, 4) == 0) FTag.DeleteFrame(i);
  }

  int FirstOf(std::initializer_list<const char*> IDs) const {
    int first = -1;
    for (const char* id : IDs)
      if (const int i = Find(id); i >= 0 && (first < 0 || i < first)) first = i;
    return first;
  }

  // A new 8-bit text frame (the values are digits and separators) at Position, unless the tag
  // already has one with that identifier.
  void Add(int Position, const char* ID, const std::string& Value) { AddValues(Position, ID, {Value}); }

  void AddValues(int Position, const char* ID, const TStringList& List) {
    if (List.empty() || Find(ID) >= 0) return;
    std::string body(1, static_cast<char>(kLatin1));
    for (size_t i = 0; i < List.size(); ++i) body += (i ? kNul8 : std::string()) + List[i];
    const int index = FTag.InsertFrame(ID, Position);
    if (index >= 0) ReplaceBody(*FTag.Frames[index], body);
  }

  // The frames of From go; To, with those values, takes the place of the first of them.
  void Replace(std::initializer_list<const char*> From, const char* To, const TStringList& List) {
    AddValues(FirstOf(From), To, List);
    for (const char* id : From) DeleteAll(id);
  }

  // The first frame of From takes the identifier To, its body and flags as they are (the
  // layouts are the same); the others go.
  void Rename(std::initializer_list<const char*> From, const char* To) {
    const int first = FirstOf(From);
    if (first < 0) return;
    if (Find(To) < 0) std::memcpy(FTag.Frames[first]->ID.data(), To, 4);
    for (const char* id : From) DeleteAll(id);
  }

  // TIPL and TMCL both hold (role, name) pairs; IPLS gets TIPL's pairs, then TMCL's.
  void MergeLists(int Involved, int Musicians) {
    if (Find("IPLS") < 0) {
      TStringList strings, more;
      ReadEncodedStrings(*FTag.Frames[Involved], strings);
      ReadEncodedStrings(*FTag.Frames[Musicians], more);
      // Pairs stay pairs: a list with an odd string count gets the missing empty name.
      if (strings.size() % 2) strings.emplace_back();
      strings.insert(strings.end(), more.begin(), more.end());
      std::string body(1, static_cast<char>(kUtf16));
      for (const std::string& s : strings) body += kBOMLE + Utf16LE(s) + kNul16;
      const int index = FTag.InsertFrame("IPLS", std::min(Involved, Musicians));
      if (index >= 0) ReplaceBody(*FTag.Frames[index], body);
    }
    DeleteAll("TIPL");
    DeleteAll("TMCL");
  }

  TID3v2Tag& FTag;
};

}  // namespace

namespace id3frame {

bool ConvertedForVersion(const TFrameID& ID, int Version) {
  if (Version == 4) return Listed(ID, kConvertedTo24);
  if (Version == 3) return Listed(ID, kConvertedTo23) || Listed(ID, kOnlyIn24);
  return false;
}

bool ConsultedForVersion(const TFrameID& ID, int Version) {
  return ConvertedForVersion(ID, Version) || (Version == 4 && Listed(ID, kMadeIn24)) ||
         (Version == 3 && Listed(ID, kMadeIn23));
}

}  // namespace id3frame

void TID3v2Tag::ConvertFramesForVersion() {
  if (KeepOtherVersionFrames) return;
  try {
    TVersionConverter converter(*this);
    if (MajorVersion == 4) converter.To24();
    else if (MajorVersion == 3) converter.To23();
  } catch (const std::exception&) {
    // A conversion that could not finish leaves frames of the other version, which readers
    // skip; the save goes on.
  }
}
