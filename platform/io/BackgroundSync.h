// Syncing a file on a thread of its own, for TSafeFileStream's checkpoints. Internal to platform/io.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace plat {

// Syncs the file on a thread of its own when asked, so that the writer goes on while the disk catches up. Asks
// that come while a sync runs make one more sync after it. The first failure is kept for the owner, because a
// system reports a failed write-back to one sync only.
class TBackgroundSync {
public:
  // handle: a descriptor (on Windows a HANDLE) that stays open for as long as this lives.
  explicit TBackgroundSync(std::intptr_t handle);
  // Ends the thread after the sync that runs, if one does; a sync asked for and not begun is dropped.
  ~TBackgroundSync();
  TBackgroundSync(const TBackgroundSync&) = delete;
  TBackgroundSync& operator=(const TBackgroundSync&) = delete;

  // Asks for a sync and returns without waiting for it.
  void Ask();
  // The first failure so far (an errno value), or 0.
  int Error();
  // Waits until no sync is asked for or running; then as Error.
  int Wait();

private:
  void Run();

  const std::intptr_t FHandle;
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FAsked = false;
  bool FRunning = false;
  bool FClosing = false;
  int FError = 0;
  std::thread FThread; // last: starts once the rest is there
};

} // namespace plat
