// DidareVO3Ziv353: the window that upgrades Qelvarion3 data files.
#include "app/win32/MainF.h"
#include "app/win32/WideText.h"
#include "platform/runtime/SysUtils.h"

#include <commctrl.h>
#include <objbase.h>

#include <exception>

namespace {

void ShowFatalError(const wchar_t* message) { MessageBoxW(nullptr, message, L"DidareVO3Ziv353", MB_ICONERROR | MB_OK); }

int RunMessageLoop(TMainForm& form) {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got == -1) return 1;
    if (!form.IsDialogMessage(msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  plat::EnsureStandardDescriptors(); // nothing the window writes may land in a data file
  // The item-based file dialog needs a single-threaded apartment on the thread that shows it.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com)) {
    ShowFatalError(L"The component object runtime could not be initialised.");
    return 1;
  }
  // Common controls 6 (named in the manifest) gives the themed button and edit.
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  int exitCode = 1;
  try {
    TMainForm MainForm(instance);
    MainForm.Show(showCommand);
    exitCode = RunMessageLoop(MainForm);
  } catch (const std::exception& error) {
    ShowFatalError(Widen(error.what()).c_str());
  }
  CoUninitialize();
  return exitCode;
}
