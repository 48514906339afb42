// window_probe COMMAND: looks at the running DidareVO3Ziv353 window from another process, as a test of the real
// program needs to.
//
//   memo              prints the status memo's text (UTF-8, as the control holds it)
//   info              prints the window's DPI awareness, DPI, client size and the client area's top left corner on
//                     the screen, one "name=value" a line
//   button            prints the screen position of the Update button's centre, "X Y", for a mouse click
//   close             asks the window to close
//   grow DX DY        makes the window DX pixels wider and DY higher, its top left corner staying, as a user who
//                     drags its bottom right corner does
//   controls TITLE    lists the controls of the top-level window captioned TITLE (a dialog of the program, say):
//                     one "class id X Y text" a line, X Y the control's centre on the screen; for a list view
//                     the text is "items=N"
//
// Exit status: 0 done, 1 no such window, 2 wrong arguments.
#include "app/FormLayout.h"
#include "app/win32/MainF.h"
#include "app/win32/WideText.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace {

template <class TFunction> TFunction User32Function(const char* name) {
  const FARPROC function = GetProcAddress(GetModuleHandleW(L"user32.dll"), name);
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(function));
}

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string Centre(HWND window) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  return std::to_string((bounds.left + bounds.right) / 2) + " " + std::to_string((bounds.top + bounds.bottom) / 2);
}

// The text a control holds now. GetWindowText would not ask a window of another process, and give the text it
// was created with.
std::wstring TextOf(HWND window) {
  const LRESULT length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()), reinterpret_cast<LPARAM>(text.data()))));
  return text;
}

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  wchar_t className[64] = {};
  GetClassNameW(control, className, 64);
  std::string text = Narrow(TextOf(control));
  // A list's items are not its text: their number tells a test which folder a file dialog shows.
  if (std::wstring_view(className) == L"SysListView32")
    text = "items=" + std::to_string(SendMessageW(control, 0x1004 /* LVM_GETITEMCOUNT */, 0, 0));
  Print(Narrow(className) + " " + std::to_string(GetDlgCtrlID(control)) + " " + Centre(control) + " " + text + "\n");
  return TRUE;
}

std::string Awareness(HWND window) {
  using TContext = HANDLE; // DPI_AWARENESS_CONTEXT
  const auto windowContext = User32Function<TContext(WINAPI*)(HWND)>("GetWindowDpiAwarenessContext");
  const auto equal = User32Function<BOOL(WINAPI*)(TContext, TContext)>("AreDpiAwarenessContextsEqual");
  if (!windowContext || !equal) return "unknown";
  const TContext context = windowContext(window);
  // The documented values of DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 ... _UNAWARE. Wine 8 keeps no
  // difference between the two per-monitor kinds and answers PerMonitor for both.
  const std::pair<TContext, const char*> known[] = {{reinterpret_cast<TContext>(-4), "PerMonitorV2"},
                                                    {reinterpret_cast<TContext>(-3), "PerMonitor"},
                                                    {reinterpret_cast<TContext>(-2), "System"},
                                                    {reinterpret_cast<TContext>(-1), "Unaware"}};
  for (const auto& [value, name] : known)
    if (equal(context, value)) return name;
  return "other";
}

} // namespace

int wmain(int argc, wchar_t** argv) {
  // The memo's line breaks are CR LF already: text mode would add another CR to each.
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring_view command = argc >= 2 ? argv[1] : L"";
  const bool known =
      argc == 2 && (command == L"memo" || command == L"info" || command == L"button" || command == L"close");
  if (!known && !(argc == 3 && command == L"controls") && !(argc == 4 && command == L"grow")) {
    std::fputs("usage: window_probe memo|info|button|close|controls TITLE|grow DX DY\n", stderr);
    return 2;
  }
  if (command == L"controls") {
    const HWND window = FindWindowW(nullptr, argv[2]);
    if (!window) {
      std::fputs("window_probe: no such window\n", stderr);
      return 1;
    }
    EnumChildWindows(window, PrintControl, 0);
    return 0;
  }
  const HWND window = FindWindowW(L"TMainForm", Widen(qv3::layout::Caption).c_str());
  if (!window) {
    std::fputs("window_probe: the window is not open\n", stderr);
    return 1;
  }
  if (command == L"close") {
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
  }
  if (command == L"grow") {
    RECT bounds{};
    GetWindowRect(window, &bounds);
    const int dx = std::stoi(argv[2]);
    const int dy = std::stoi(argv[3]);
    SetWindowPos(window, nullptr, 0, 0, bounds.right - bounds.left + dx, bounds.bottom - bounds.top + dy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  if (command == L"button") {
    Print(Centre(GetDlgItem(window, TMainForm::btnUpdateId)) + "\n");
    return 0;
  }
  if (command == L"memo") {
    Print(Narrow(TextOf(GetDlgItem(window, TMainForm::mmStatusId))));
    return 0;
  }
  const auto dpiForWindow = User32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  RECT client{};
  GetClientRect(window, &client);
  Print("awareness=" + Awareness(window) + "\n");
  Print("dpi=" + std::to_string(dpiForWindow ? dpiForWindow(window) : 0) + "\n");
  Print("client=" + std::to_string(client.right) + "x" + std::to_string(client.bottom) + "\n");
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  Print("origin=" + std::to_string(origin.x) + "," + std::to_string(origin.y) + "\n");
  return 0;
}
