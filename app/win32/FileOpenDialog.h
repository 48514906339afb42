// FileOpenDialog1: the system's item-based file-open dialog (IFileOpenDialog) behind the batch's file chooser.
#pragma once

#include "app/MainF.h"
#include "platform/runtime/InterfacePtr.h"

#include <windows.h>

#include <shobjidl.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// A failed COM call; the message names the call and gives the system's text for the result.
class TComError : public std::runtime_error {
public:
  TComError(const std::string& call, HRESULT result);
  HRESULT Result() const noexcept { return FResult; }

private:
  HRESULT FResult;
};

class TFileOpenDialog : public qv3::TFileChooser {
public:
  // owner: the window that the dialog is modal to (may be null).
  explicit TFileOpenDialog(HWND owner) : FOwner(owner) {}

  // Shows the dialog; False when the user cancelled. Raises TComError when the dialog cannot be shown.
  bool Execute() override;
  std::vector<std::filesystem::path> Files() const override { return FFiles; }

  // A dialog object with this chooser's settings, as Execute shows it. REQUIRES: COM initialised on this thread.
  static plat::TInterfacePtr<IFileOpenDialog> NewDialog();

private:
  HWND FOwner;
  std::vector<std::filesystem::path> FFiles;
};
