/*
 * Forwards main-thread calls and message pumping to the platform layer, splits text at a
 * delimiter, and formats byte counts in binary units.
 */
#include "Src/runtime/MyUtils.h"


#include <cinttypes>
#include <cstdio>

#include "platform/MainThread.h"

void SyncCall(const std::function<void()>& AMethod) { platform::Synchronize(AMethod); }

void PumpMessages() { platform::RunMessagePump(); }

void SplitFirst(std::string& S, const std::string& ADelimiter, bool ACut, std::string& ALeft) {
  // An empty delimiter counts as not found, so S is taken whole rather than split at position
  // zero.
  const size_t pos = ADelimiter.empty() ? std::string::npos : S.find(ADelimiter);
  if (pos == std::string::npos) {
    ALeft = S;
    if (ACut) S.clear();
    return;
  }
  ALeft = S.substr(0, pos);
  if (ACut) S.erase(0, pos + ADelimiter.size());
}

std::string GetSizeText(int64_t ASize) {
  char buf[64];
  // Each threshold is strict: exactly 1024 bytes prints "1024 Byte", while 1536 prints "1.50 KB".
  if (ASize > 1073741824)
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(ASize) / 1073741824.0);
  else if (ASize > 1048576)
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(ASize) / 1048576.0);
  else if (ASize > 1024)
    std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(ASize) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%" PRId64 " Byte", ASize);
  return buf;
}
