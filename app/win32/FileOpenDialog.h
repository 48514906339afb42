// FileOpenDialog1: the system's item-based file-open dialog (IFileOpenDialog) behind the batch's file chooser.
#pragma once

#include "app/MainF.h"

#include <windows.h>

#include <shobjidl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A failed COM call; the message names the call and gives the system's text for the result.
class TComError : public std::runtime_error {
public:
  TComError(const std::string& call, HRESULT result);
  HRESULT Result() const noexcept { return FResult; }

private:
  HRESULT FResult;
};

// One reference to a COM object, released when it goes.
template <class T> class TComRef {
public:
  TComRef() = default;
  ~TComRef() { Reset(); }
  TComRef(TComRef&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
  TComRef& operator=(TComRef&& other) noexcept {
    if (this != &other) {
      Reset();
      FObject = std::exchange(other.FObject, nullptr);
    }
    return *this;
  }
  TComRef(const TComRef&) = delete;
  TComRef& operator=(const TComRef&) = delete;

  T* operator->() const noexcept { return FObject; }
  T* Get() const noexcept { return FObject; }
  explicit operator bool() const noexcept { return FObject != nullptr; }
  // For calls that hand out a new reference; the one held before is released first.
  T** Put() noexcept {
    Reset();
    return &FObject;
  }
  void Reset() noexcept {
    if (FObject) std::exchange(FObject, nullptr)->Release();
  }

private:
  T* FObject = nullptr;
};

class TFileOpenDialog : public qv3::TFileChooser {
public:
  // owner: the window that the dialog is modal to (may be null).
  explicit TFileOpenDialog(HWND owner) : FOwner(owner) {}

  // Shows the dialog; False when the user cancelled. Raises TComError when the dialog cannot be shown.
  bool Execute() override;
  std::vector<std::string> Files() const override { return FFiles; }

  // A dialog object with this chooser's settings, as Execute shows it. REQUIRES: COM initialised on this thread.
  static TComRef<IFileOpenDialog> NewDialog();

private:
  HWND FOwner;
  std::vector<std::string> FFiles;
};
