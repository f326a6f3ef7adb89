// The registry of the preview window's factory.
#include "Src/engine/Previewer.h"

#include <mutex>

namespace {

std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}
TPreviewerFactory& Factory() {
  static TPreviewerFactory factory;
  return factory;
}

}  // namespace

void RegisterPreviewerFactory(TPreviewerFactory AFactory) {
  std::lock_guard lock(FactoryLock());
  Factory() = std::move(AFactory);
}

bool PreviewerRegistered() {
  std::lock_guard lock(FactoryLock());
  return static_cast<bool>(Factory());
}

std::unique_ptr<TPreviewer> CreatePreviewer() {
  // The factory is copied under the lock and called outside it, so a slow factory does not hold
  // FactoryLock, and one that calls RegisterPreviewerFactory does not deadlock.
  TPreviewerFactory factory;
  {
    std::lock_guard lock(FactoryLock());
    factory = Factory();
  }
  return factory ? factory() : nullptr;
}
