// An owning reference to an object counted with AddRef/Release: the engine's interfaces, and on Windows the
// system's COM objects.
#pragma once

#include <utility>

namespace plat {

template <class T> class TInterfacePtr {
public:
  TInterfacePtr() noexcept = default;
  // Takes over a reference the caller already holds.
  static TInterfacePtr Adopt(T* p) noexcept {
    TInterfacePtr r;
    r.FPtr = p;
    return r;
  }
  // Takes a new reference.
  explicit TInterfacePtr(T* p) noexcept : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  TInterfacePtr(const TInterfacePtr& o) noexcept : TInterfacePtr(o.FPtr) {}
  TInterfacePtr(TInterfacePtr&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  template <class U> TInterfacePtr(const TInterfacePtr<U>& o) noexcept : TInterfacePtr(o.Get()) {}
  TInterfacePtr& operator=(TInterfacePtr o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }
  ~TInterfacePtr() {
    if (FPtr) FPtr->Release();
  }
  T* Get() const noexcept { return FPtr; }
  T* operator->() const noexcept { return FPtr; }
  T& operator*() const noexcept { return *FPtr; }
  explicit operator bool() const noexcept { return FPtr != nullptr; }
  void Reset() noexcept { *this = TInterfacePtr(); }
  // For calls that hand out a new reference through an out parameter (COM's T**): the reference held before is
  // released first, and the one written there is adopted.
  T** Put() noexcept {
    Reset();
    return &FPtr;
  }

private:
  T* FPtr = nullptr;
};

} // namespace plat
