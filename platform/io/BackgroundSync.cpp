/*
 * Syncs a file handle on a worker thread, so that Ask returns without waiting for the disk. Wait
 * blocks until no request is pending or running.
 */
#include "platform/io/BackgroundSync.h"

#include "platform/io/NativeFile.h"

namespace plat {

TBackgroundSync::TBackgroundSync(std::intptr_t handle) : FHandle(handle), FThread([this] { Run(); }) {}

TBackgroundSync::~TBackgroundSync() {
  {
    const std::lock_guard lock(FMutex);
    FClosing = true;
  }
  FChanged.notify_all();
  FThread.join(); // after a sync that runs
}

void TBackgroundSync::Ask() {
  {
    const std::lock_guard lock(FMutex);
    FAsked = true;
  }
  FChanged.notify_all();
}

int TBackgroundSync::Error() {
  const std::lock_guard lock(FMutex);
  return FError;
}

int TBackgroundSync::Wait() {
  std::unique_lock lock(FMutex);
  FChanged.wait(lock, [&] { return !FAsked && !FRunning; });
  return FError;
}

void TBackgroundSync::Run() {
  std::unique_lock lock(FMutex);
  for (;;) {
    FChanged.wait(lock, [&] { return FAsked || FClosing; });
    if (FClosing) return;
    // Cleared before the sync starts, so an Ask made while it runs causes another one.
    FAsked = false;
    FRunning = true;
    lock.unlock();
    const int error = native::Sync(FHandle);
    lock.lock();
    FRunning = false;
    // The first error is kept; later syncs neither replace nor clear it.
    if (error && !FError) FError = error;
    FChanged.notify_all();
  }
}

} // namespace plat
