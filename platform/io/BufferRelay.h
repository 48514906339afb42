// Buffers that go round between two threads: what a writer and its thread writing behind share.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

// A few buffers of one size. The filling side takes a free buffer, fills it and hands it on; the emptying side
// takes the filled ones in the order they were handed and gives each back when it is done with it. An emptying
// side that fails stops the relay with its failure: the filling side's next call raises it. Close, from either
// side, ends every wait.
class TBufferRelay {
public:
  struct TFilled {
    std::byte* Data = nullptr;
    std::size_t Size = 0;
  };

  TBufferRelay(std::size_t count, std::size_t size);
  TBufferRelay(const TBufferRelay&) = delete;
  TBufferRelay& operator=(const TBufferRelay&) = delete;

  // The filling side.
  // A free buffer, when one is given back; nullptr once closed.
  std::byte* TakeFree();
  void Hand(std::byte* buffer, std::size_t size);
  // Waits until every buffer handed has been given back.
  void WaitEmptied();

  // The emptying side.
  // The next buffer handed; an empty one once closed.
  TFilled TakeFilled();
  void GiveBack(std::byte* buffer);
  void FailEmptying(std::exception_ptr failure);

  void Close();

private:
  void RaiseEmptying();

  std::vector<std::unique_ptr<std::byte[]>> FStorage;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::byte*> FFree;
  std::deque<TFilled> FFilled;
  std::size_t FTaken = 0; // filled buffers the emptying side holds
  bool FClosed = false;
  std::exception_ptr FEmptyingFailure;
};

} // namespace plat
