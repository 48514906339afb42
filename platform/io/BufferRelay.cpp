/*
 * Moves raw pointers between a free list and a queue of filled buffers, while FStorage owns the
 * memory throughout. One mutex guards both lists, the taken count, the failure and the closed
 * flag. Both sides wait on one condition variable, so notify_one could wake a thread whose
 * condition still fails.
 */
#include "platform/io/BufferRelay.h"

namespace plat {

TBufferRelay::TBufferRelay(std::size_t count, std::size_t size) {
  FStorage.reserve(count);
  FFree.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    FStorage.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    FFree.push_back(FStorage.back().get());
  }
}

void TBufferRelay::RaiseEmptying() {
  // Call with FMutex held. The failure stays stored, so later calls raise it again.
  if (FEmptyingFailure) std::rethrow_exception(FEmptyingFailure);
}

std::byte* TBufferRelay::TakeFree() {
  std::unique_lock lock(FMutex);
  FChanged.wait(lock, [&] { return !FFree.empty() || FEmptyingFailure || FClosed; });
  RaiseEmptying();
  if (FClosed) return nullptr;
  std::byte* buffer = FFree.back();
  FFree.pop_back();
  return buffer;
}

void TBufferRelay::Hand(std::byte* buffer, std::size_t size) {
  {
    const std::lock_guard lock(FMutex);
    RaiseEmptying();
    FFilled.push_back({buffer, size});
  }
  FChanged.notify_all();
}

void TBufferRelay::WaitEmptied() {
  std::unique_lock lock(FMutex);
  // An empty queue is not enough: the last buffer may be taken but not yet given back, with FTaken
  // still 1.
  FChanged.wait(lock, [&] { return (FFilled.empty() && FTaken == 0) || FEmptyingFailure || FClosed; });
  RaiseEmptying();
}

TBufferRelay::TFilled TBufferRelay::TakeFilled() {
  std::unique_lock lock(FMutex);
  FChanged.wait(lock, [&] { return !FFilled.empty() || FClosed; });
  // Closing wins over buffers still queued, which are never handed out; call WaitEmptied before
  // Close when they matter.
  if (FClosed) return {};
  const TFilled next = FFilled.front();
  FFilled.pop_front();
  ++FTaken;
  return next;
}

void TBufferRelay::GiveBack(std::byte* buffer) {
  {
    const std::lock_guard lock(FMutex);
    --FTaken;
    FFree.push_back(buffer);
  }
  FChanged.notify_all();
}

void TBufferRelay::FailEmptying(std::exception_ptr failure) {
  {
    const std::lock_guard lock(FMutex);
    FEmptyingFailure = std::move(failure);
  }
  FChanged.notify_all();
}

void TBufferRelay::Close() {
  {
    const std::lock_guard lock(FMutex);
    FClosed = true;
  }
  FChanged.notify_all();
}

} // namespace plat
