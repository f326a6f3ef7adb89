// Unique file identifiers ("UFID": an owner and an identifier), popularimeters ("POPM": a
// user's e-mail, a rating and a play counter) and play counters ("PCNT").
#include <exception>

#include "tags/ID3v2FrameBody.h"
#include "tags/ID3v2Library.h"

using namespace id3frame;

namespace {

// A big-endian counter of any width; a counter wider than four bytes keeps its lowest 32
// bits, as the counter fields are allowed to grow beyond what we keep.
uint32_t CounterValue(const std::string& Bytes) {
  // Each byte is shifted in from the right, so bytes beyond the fourth push the oldest ones out
  // the top: 01 00 00 00 05 gives 5, and an empty counter gives 0.
  uint32_t value = 0;
  for (char c : Bytes) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

// Always four bytes, most significant first, whatever the value: 300 (0x12C) becomes 00 00 01 2C.
std::string CounterBytes(uint32_t Value) {
  return std::string{static_cast<char>(Value >> 24), static_cast<char>((Value >> 16) & 0xFF),
                     static_cast<char>((Value >> 8) & 0xFF), static_cast<char>(Value & 0xFF)};
}

}  // namespace

// ---- unique file identifier

std::string TID3v2Tag::GetUFID(int FrameIndex, std::string& OwnerIdentifier) {
  std::string result;
  OwnerIdentifier.clear();
  try {
    // For an index that is not a UFID frame, both the result and the owner stay empty.
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::UniqueID)) return result;
    TBodyReader body(*Frames[FrameIndex]);
    OwnerIdentifier = Latin1ToUtf8(body.ReadString8());
    std::string identifier;
    // Zero bytes are dropped wherever they sit in the identifier, not only at its end, before the
    // Latin-1 conversion.
    for (char c : body.ReadRest())
      if (c != 0) identifier.push_back(c);
    result = Latin1ToUtf8(identifier);
  } catch (const std::exception&) {
  }
  return result;
}

std::string TID3v2Tag::GetUFID(const std::string& FrameID, std::string& OwnerIdentifier) {
  // The name is turned into an index; the kind check in the by-index GetUFID then decides whether
  // anything is read.
  return GetUFID(FrameExists(StringToFrameID(FrameID)), OwnerIdentifier);
}

bool TID3v2Tag::SetUFID(int FrameIndex, const std::string& OwnerIdentifier,
                        const std::string& Identifier) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // The body is the owner, one zero byte, then the identifier with no terminator, which GetUFID
    // reads back as everything after the owner.
    return ReplaceBody(*Frames[FrameIndex],
                       Utf8ToLowBytes(OwnerIdentifier) + kNul8 + Utf8ToLowBytes(Identifier));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetUFID(const std::string& FrameID, const std::string& OwnerIdentifier,
                        const std::string& Identifier) {
  return SetUFID(FrameForWrite(FrameID), OwnerIdentifier, Identifier);
}

int TID3v2Tag::FindUFIDByOwnerIdentifier(const std::string& OwnerIdentifier,
                                         std::string& Identifier) {
  Identifier.clear();
  try {
    const TFrameID ufid = StringToFrameID("UFID");
    // Owners are compared with ASCII case ignored on both sides. The first UFID frame whose owner
    // matches gives its index.
    const std::string wanted = UpperAscii(OwnerIdentifier);
    for (int i = 0; ValidFrameIndex(i); ++i) {
      if (!FrameIDsEqual(Frames[i]->ID, ufid)) continue;
      std::string owner;
      std::string identifier = GetUFID(i, owner);
      if (UpperAscii(owner) == wanted) {
        Identifier = std::move(identifier);
        return i;
      }
    }
  } catch (const std::exception&) {
  }
  return -1;
}

bool TID3v2Tag::SetUFIDByOwnerIdentifier(const std::string& OwnerIdentifier,
                                         const std::string& Identifier) {
  try {
    std::string old;
    int index = FindUFIDByOwnerIdentifier(OwnerIdentifier, old);
    // When no frame has this owner, a new UFID frame is added. Its index goes unchecked to
    // SetUFID, whose index check decides the result.
    if (index < 0) index = AddFrame("UFID");
    return SetUFID(index, OwnerIdentifier, Identifier);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- popularimeter

bool TID3v2Tag::GetPopularimeter(int FrameIndex, std::string& Email, uint8_t& Rating,
                                 uint32_t& PlayCounter) {
  Email.clear();
  Rating = 0;
  PlayCounter = 0;
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::Popularimeter)) return false;
    TBodyReader body(*Frames[FrameIndex]);
    // An empty body gives false with all three outputs left at zero.
    if (body.Size() == 0) return false;
    Email = Latin1ToUtf8(body.ReadString8());
    body.ReadByte(Rating);
    // The counter may be shorter or longer than four bytes: it takes all that follows.
    PlayCounter = CounterValue(body.ReadRest());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetPopularimeter(int FrameIndex, const std::string& Email, uint8_t Rating,
                                 uint32_t PlayCounter) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    std::string body = Utf8ToLowBytes(Email) + kNul8;
    body.push_back(static_cast<char>(Rating));
    // A counter of 0 writes no counter field at all. GetPopularimeter reads the missing field back
    // as 0, so the value survives a round trip.
    if (PlayCounter > 0) body += CounterBytes(PlayCounter);
    return ReplaceBody(*Frames[FrameIndex], body);
  } catch (const std::exception&) {
    return false;
  }
}

int TID3v2Tag::FindPopularimeter(const std::string& Email, uint8_t& Rating,
                                 uint32_t& PlayCounter) {
  try {
    const TFrameID popm = StringToFrameID("POPM");
    for (int i = 0; ValidFrameIndex(i); ++i) {
      if (!FrameIDsEqual(Frames[i]->ID, popm)) continue;
      std::string email;
      // Unlike UFID owners, e-mails must match exactly, case included. The outputs are reset after
      // each miss, so a result of -1 comes with Rating and PlayCounter both 0.
      if (GetPopularimeter(i, email, Rating, PlayCounter) && email == Email) return i;
      Rating = 0;
      PlayCounter = 0;
    }
  } catch (const std::exception&) {
  }
  return -1;
}

bool TID3v2Tag::SetPopularimeterByEmail(const std::string& Email, uint8_t Rating,
                                        uint32_t PlayCounter) {
  try {
    uint8_t oldRating = 0;
    uint32_t oldCounter = 0;
    // Only the index is used; the old rating and counter are overwritten by the new values.
    int index = FindPopularimeter(Email, oldRating, oldCounter);
    if (index < 0) index = AddFrame("POPM");
    return SetPopularimeter(index, Email, Rating, PlayCounter);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- play counter

uint32_t TID3v2Tag::GetPlayCount(int FrameIndex) {
  try {
    if (!FrameOfKind(*this, FrameIndex, TFrameKind::PlayCounter)) return 0;
    // The whole body of a play counter is the counter, however many bytes it has.
    return CounterValue(TBodyReader(*Frames[FrameIndex]).ReadRest());
  } catch (const std::exception&) {
    return 0;
  }
}

uint32_t TID3v2Tag::GetPlayCount(const std::string& FrameID) {
  return GetPlayCount(FrameExists(StringToFrameID(FrameID)));
}

bool TID3v2Tag::SetPlayCount(int FrameIndex, uint32_t PlayCount) {
  if (!ValidFrameIndex(FrameIndex)) return false;
  try {
    // Unlike the popularimeter, the counter field is always written, even for 0, as four bytes.
    return ReplaceBody(*Frames[FrameIndex], CounterBytes(PlayCount));
  } catch (const std::exception&) {
    return false;
  }
}

bool TID3v2Tag::SetPlayCount(const std::string& FrameID, uint32_t PlayCount) {
  // SetPlayCount's index check refuses the write when FrameForWrite gives an index that is not
  // valid.
  return SetPlayCount(FrameForWrite(FrameID), PlayCount);
}
