#include "app/QtBridge.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/MainThread.h"

void InstallMainThreadBridge() {
  platform::SetMainThread();
  // Called on the posting thread; invokeMethod with a queued connection is safe from there.
  platform::SetWakeMainThread([] {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { platform::CheckSynchronize(); }, Qt::QueuedConnection);
  });
  platform::SetMessagePump([] { QCoreApplication::processEvents(); });
}

void RemoveMainThreadBridge() {
  platform::SetWakeMainThread(nullptr);
  platform::SetMessagePump(nullptr);
}
