#include "app/win32/FileOpenDialog.h"

#include "app/win32/WideText.h"

#include <cstdint>

namespace {

std::string SystemMessage(HRESULT result) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  return Narrow(message);
}

std::string Hex(HRESULT result) {
  static const char digits[] = "0123456789ABCDEF";
  auto value = static_cast<std::uint32_t>(result);
  std::string text = "0x00000000";
  for (std::size_t i = text.size(); i > 2; --i, value >>= 4) text[i - 1] = digits[value & 0xF];
  return text;
}

[[noreturn]] void ComError(const char* call, HRESULT result) { throw TComError(call, result); }

void Check(HRESULT result, const char* call) {
  if (FAILED(result)) ComError(call, result);
}

// The item's file-system path. An item that has none (a library entry, a device) goes on under its parsing name,
// so that the batch reports it as a file it cannot update instead of losing it from the list.
std::filesystem::path PathOf(IShellItem& item) {
  for (const SIGDN form : {SIGDN_FILESYSPATH, SIGDN_DESKTOPABSOLUTEPARSING}) {
    wchar_t* name = nullptr;
    if (SUCCEEDED(item.GetDisplayName(form, &name))) {
      std::filesystem::path path(name);
      CoTaskMemFree(name);
      return path;
    }
  }
  ComError("IShellItem::GetDisplayName", E_FAIL);
}

} // namespace

TComError::TComError(const std::string& call, HRESULT result)
    : std::runtime_error(call + " failed (" + Hex(result) + "): " + SystemMessage(result)), FResult(result) {}

plat::TInterfacePtr<IFileOpenDialog> TFileOpenDialog::NewDialog() {
  plat::TInterfacePtr<IFileOpenDialog> dialog;
  Check(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                         reinterpret_cast<void**>(dialog.Put())),
        "CoCreateInstance(FileOpenDialog)");
  // Several files at a time and no other demand: a typed name of a missing file or folder must reach the batch,
  // which reports it. Setting the options replaces the dialog's defaults, the existence checks among them.
  Check(dialog->SetOptions(FOS_ALLOWMULTISELECT), "IFileOpenDialog::SetOptions");
  static const COMDLG_FILTERSPEC types[] = {{L"Qelvarion3 Files", L"*.QV3"}};
  Check(dialog->SetFileTypes(1, types), "IFileOpenDialog::SetFileTypes");
  Check(dialog->SetFileTypeIndex(1), "IFileOpenDialog::SetFileTypeIndex");
  Check(dialog->SetDefaultExtension(L"QV3"), "IFileOpenDialog::SetDefaultExtension");
  return dialog;
}

bool TFileOpenDialog::Execute() {
  const plat::TInterfacePtr<IFileOpenDialog> dialog = NewDialog();
  const HRESULT shown = dialog->Show(FOwner);
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return false;
  Check(shown, "IFileOpenDialog::Show");

  plat::TInterfacePtr<IShellItemArray> items;
  Check(dialog->GetResults(items.Put()), "IFileOpenDialog::GetResults");
  DWORD count = 0;
  Check(items->GetCount(&count), "IShellItemArray::GetCount");
  std::vector<std::filesystem::path> files;
  files.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    plat::TInterfacePtr<IShellItem> item;
    Check(items->GetItemAt(i, item.Put()), "IShellItemArray::GetItemAt");
    files.push_back(PathOf(*item.Get()));
  }
  FFiles = std::move(files);
  return true;
}
