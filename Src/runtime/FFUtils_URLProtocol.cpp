// The list of the program's own URL protocols.
#include <mutex>
#include <vector>

#include "Src/runtime/FFUtils.h"

namespace {

std::mutex gProtocolsLock;
std::vector<const TURLProtocol*>& Protocols() {
  static std::vector<const TURLProtocol*> list;
  return list;
}

// What serving a protocol through an I/O context takes from avformat and avutil.
bool IOFunctionsBound() {
  return av::avio_alloc_context && av::avio_context_free && av::avio_flush && av::av_malloc &&
         av::av_free && av::av_freep;
}

}  // namespace

bool RegisterURLProtocol(const TURLProtocol* AProtocol) {
  if (!AProtocol || !AProtocol->name || !IOFunctionsBound()) return false;
  std::lock_guard<std::mutex> lock(gProtocolsLock);
  for (const TURLProtocol* p : Protocols())
    if (std::string_view(p->name) == AProtocol->name) return true;
  Protocols().push_back(AProtocol);
  return true;
}

const TURLProtocol* FindURLProtocol(std::string_view AURL) {
  const size_t colon = AURL.find(':');
  if (colon == std::string_view::npos) return nullptr;
  const std::string_view scheme = AURL.substr(0, colon);
  std::lock_guard<std::mutex> lock(gProtocolsLock);
  for (const TURLProtocol* p : Protocols())
    if (scheme == p->name) return p;
  return nullptr;
}
