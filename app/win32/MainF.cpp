#include "app/win32/MainF.h"

#include "app/FormLayout.h"
#include "app/win32/FileOpenDialog.h"
#include "app/win32/Resources.h"
#include "app/win32/WideText.h"

#include <shellapi.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0 // declared only for Windows 7 and later, which this build does not require
#endif

namespace {

namespace layout = qv3::layout;

constexpr wchar_t ClassName[] = L"TMainForm";
constexpr DWORD Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// Files may be dropped onto the window.
constexpr DWORD ExStyle = WS_EX_ACCEPTFILES;

// The layout at 96 DPI; everything is scaled to the window's DPI.
constexpr SIZE DesignedClientSize{layout::ClientWidth, layout::ClientHeight};
constexpr RECT ToRect(layout::TBounds b) { return {b.Left, b.Top, b.Right(), b.Bottom()}; }
constexpr RECT MemoBounds = ToRect(layout::MemoBounds);
constexpr RECT ButtonBounds = ToRect(layout::ButtonBounds);
constexpr int DesignedFontHeight = -layout::FontPixels; // a character height, not a cell height

// The per-monitor DPI functions came with Windows 10; the program still starts on older systems.
template <class TFunction> TFunction User32Function(const char* name) {
  const FARPROC function = GetProcAddress(GetModuleHandleW(L"user32.dll"), name);
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(function));
}

UINT DpiOf(HWND window) {
  static const auto getDpiForWindow = User32Function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  static const auto getDpiForSystem = User32Function<UINT(WINAPI*)()>("GetDpiForSystem");
  if (getDpiForWindow)
    if (const UINT dpi = getDpiForWindow(window)) return dpi;
  if (getDpiForSystem) return getDpiForSystem();
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The outer size of a window of our style whose client area is client, at dpi.
SIZE WindowSizeFor(SIZE client, UINT dpi) {
  using TAdjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = User32Function<TAdjust>("AdjustWindowRectExForDpi");
  RECT bounds{0, 0, client.cx, client.cy};
  if (!adjustForDpi || !adjustForDpi(&bounds, Style, FALSE, ExStyle, dpi))
    AdjustWindowRectEx(&bounds, Style, FALSE, ExStyle);
  return {bounds.right - bounds.left, bounds.bottom - bounds.top};
}

[[noreturn]] void RaiseLastError(const char* call) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), call);
}

// The memo seam: each line goes below everything the memo holds, text typed by the user included, wherever the
// caret is. The batch does not return to the message loop between files, so the line is painted here, at once,
// without taking any input from the queue.
class TMemoLines : public qv3::TStatusMemo {
public:
  TMemoLines(HWND memo, const std::function<void()>& observer) : FMemo(memo), FObserver(observer) {}
  void Add(const std::string& line) override {
    // The last line is empty exactly when the memo is empty or ends with a line break; typed text that ends so
    // gets the status line on its empty last line rather than a blank line above it. (A wrapped line is never
    // empty, so word wrap does not disturb the test.)
    const LRESULT lastLine = SendMessageW(FMemo, EM_GETLINECOUNT, 0, 0) - 1;
    const LRESULT lastStart = SendMessageW(FMemo, EM_LINEINDEX, static_cast<WPARAM>(lastLine), 0);
    const bool endsWithBreak = SendMessageW(FMemo, EM_LINELENGTH, static_cast<WPARAM>(lastStart), 0) == 0;
    const std::wstring text = (endsWithBreak ? L"" : L"\r\n") + Widen(line);
    const int end = GetWindowTextLengthW(FMemo);
    SendMessageW(FMemo, EM_SETSEL, end, end);
    SendMessageW(FMemo, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    UpdateWindow(FMemo);
    if (FObserver) FObserver();
  }

private:
  HWND FMemo;
  const std::function<void()>& FObserver;
};

// While a batch runs: the busy cursor. The batch does not return to the message loop, so clicks and keys that
// arrive meanwhile wait in the thread's input queue; when it ends they are taken out and thrown away, so that a
// click on Update during a long batch does not open the dialog afterwards, nor a key land in the memo.
class TBusyBatch {
public:
  TBusyBatch() : FCursor(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
  ~TBusyBatch() {
    MSG msg;
    for (const auto& [first, last] : {std::pair<UINT, UINT>{WM_KEYFIRST, WM_KEYLAST},
                                      {WM_MOUSEFIRST, WM_MOUSELAST},
                                      {WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK}})
      while (PeekMessageW(&msg, nullptr, first, last, PM_REMOVE | PM_NOYIELD)) {
      }
    SetCursor(FCursor);
  }
  TBusyBatch(const TBusyBatch&) = delete;
  TBusyBatch& operator=(const TBusyBatch&) = delete;

private:
  HCURSOR FCursor;
};

// Frees the system's list of dropped files however the batch over them ends.
class TDropList {
public:
  explicit TDropList(HDROP drop) : FDrop(drop) {}
  ~TDropList() { DragFinish(FDrop); }
  TDropList(const TDropList&) = delete;
  TDropList& operator=(const TDropList&) = delete;

  std::vector<std::filesystem::path> Files() const {
    const UINT count = DragQueryFileW(FDrop, 0xFFFFFFFF, nullptr, 0);
    std::vector<std::filesystem::path> files;
    files.reserve(count);
    for (UINT i = 0; i < count; ++i) {
      std::wstring name(DragQueryFileW(FDrop, i, nullptr, 0), L'\0');
      name.resize(DragQueryFileW(FDrop, i, name.data(), static_cast<UINT>(name.size() + 1)));
      if (!name.empty()) files.push_back(std::move(name));
    }
    return files;
  }

private:
  HDROP FDrop;
};

bool RegisterWindowClass(HINSTANCE instance, WNDPROC windowProc) {
  WNDCLASSEXW windowClass{};
  if (GetClassInfoExW(instance, ClassName, &windowClass)) return true;
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  // The program's own icon; a program without it (a test) gets the system's.
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_MAINICON));
  if (!windowClass.hIcon) windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  windowClass.hIconSm =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_MAINICON), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  windowClass.lpszClassName = ClassName;
  return RegisterClassExW(&windowClass) != 0;
}

} // namespace

TMainForm::TMainForm(HINSTANCE instance) {
  if (!RegisterWindowClass(instance, &WindowProc)) RaiseLastError("RegisterClassEx");
  // Sized for the system DPI here; once the window knows its monitor it is sized again for that monitor's DPI.
  const SIZE size = WindowSizeFor(DesignedClientSize, DpiOf(nullptr));
  if (!CreateWindowExW(ExStyle, ClassName, Widen(layout::Caption).c_str(), Style, CW_USEDEFAULT, CW_USEDEFAULT, size.cx,
                       size.cy, nullptr, nullptr, instance, this))
    RaiseLastError("CreateWindowEx");
  try {
    CreateControls(instance);
  } catch (...) {
    FDestroying = true;
    DestroyWindow(FHandle);
    throw;
  }
  // The window's own icons, for its caption and the task bar; shared resources, which the system frees.
  for (const auto& [which, width, height] :
       {std::tuple{ICON_BIG, SM_CXICON, SM_CYICON}, std::tuple{ICON_SMALL, SM_CXSMICON, SM_CYSMICON}})
    if (const HANDLE icon = LoadImageW(instance, MAKEINTRESOURCEW(IDI_MAINICON), IMAGE_ICON, GetSystemMetrics(width),
                                       GetSystemMetrics(height), LR_SHARED))
      SendMessageW(FHandle, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
  FileOpenDialog1 = std::make_unique<TFileOpenDialog>(FHandle);
  FStatusLines = std::make_unique<TMemoLines>(mmStatus, FLineObserver);
}

TMainForm::~TMainForm() {
  FDestroying = true;
  if (FHandle) DestroyWindow(FHandle);
  if (FFont) DeleteObject(FFont);
}

void TMainForm::CreateControls(HINSTANCE instance) {
  // Created in tab order: the memo first. Its selection shows only while it has the focus.
  mmStatus = CreateWindowExW(
      WS_EX_CLIENTEDGE, L"EDIT", L"",
      WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN, 0, 0, 0, 0,
      FHandle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(mmStatusId)), instance, nullptr);
  if (!mmStatus) RaiseLastError("CreateWindowEx(EDIT)");
  // Lines accumulate over the whole run: no limit beyond the control's own maximum.
  SendMessageW(mmStatus, EM_SETLIMITTEXT, 0, 0);
  btnUpdate = CreateWindowExW(0, L"BUTTON", Widen(layout::ButtonCaption).c_str(),
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0, FHandle,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(btnUpdateId)), instance, nullptr);
  if (!btnUpdate) RaiseLastError("CreateWindowEx(BUTTON)");

  FDpi = DpiOf(FHandle);
  ScaleFont();
  const SIZE size = WindowSizeFor({Scale(DesignedClientSize.cx), Scale(DesignedClientSize.cy)}, FDpi);
  SetWindowPos(FHandle, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  LayOutControls();
  FFocused = mmStatus;
}

int TMainForm::Scale(int designed) const noexcept {
  return MulDiv(designed, static_cast<int>(FDpi), USER_DEFAULT_SCREEN_DPI);
}

void TMainForm::ScaleFont() {
  const HFONT font = CreateFontW(Scale(DesignedFontHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                                 Widen(layout::FontName).c_str());
  if (!font) RaiseLastError("CreateFont");
  for (const HWND control : {mmStatus, btnUpdate})
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (FFont) DeleteObject(FFont);
  FFont = font;
}

void TMainForm::LayOutControls() {
  if (!mmStatus || !btnUpdate) return; // WM_SIZE comes before the controls exist
  RECT client{};
  GetClientRect(FHandle, &client);
  // Each control keeps its scaled distance to the edges it follows; positions and sizes scaled one by one could
  // round the right or bottom margin a pixel away from the design.
  const int memoLeft = Scale(MemoBounds.left);
  const int memoTop = Scale(MemoBounds.top);
  const int memoRight = std::max<int>(memoLeft, client.right - Scale(DesignedClientSize.cx - MemoBounds.right));
  const int memoBottom = std::max<int>(memoTop, client.bottom - Scale(DesignedClientSize.cy - MemoBounds.bottom));
  // No bits copied from the old places: the system would copy the button's old pixels and leave its old place
  // unpainted when the window grows; each control paints itself where it lands.
  constexpr UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;
  HDWP positions = BeginDeferWindowPos(2);
  positions = DeferWindowPos(positions, mmStatus, nullptr, memoLeft, memoTop, memoRight - memoLeft,
                             memoBottom - memoTop, flags);
  const int buttonRight = client.right - Scale(DesignedClientSize.cx - ButtonBounds.right);
  const int buttonBottom = client.bottom - Scale(DesignedClientSize.cy - ButtonBounds.bottom);
  const int buttonWidth = Scale(ButtonBounds.right - ButtonBounds.left);
  const int buttonHeight = Scale(ButtonBounds.bottom - ButtonBounds.top);
  if (positions)
    positions = DeferWindowPos(positions, btnUpdate, nullptr, buttonRight - buttonWidth, buttonBottom - buttonHeight,
                               buttonWidth, buttonHeight, flags);
  if (positions) EndDeferWindowPos(positions);
}

void TMainForm::Show(int showCommand) {
  if (!FShown) {
    FShown = true;
    RECT bounds{};
    GetWindowRect(FHandle, &bounds);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(FHandle, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& work = monitor.rcWork;
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    SetWindowPos(FHandle, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ShowWindow(FHandle, showCommand);
  UpdateWindow(FHandle);
}

bool TMainForm::IsDialogMessage(MSG& msg) {
  // A multi-line edit under the dialog manager closes its parent on Escape, as it would close a dialog box; here
  // that parent is the main window, so the key goes nowhere.
  if (msg.hwnd == mmStatus && msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) return true;
  const HWND focusBefore = GetFocus();
  const bool handled = ::IsDialogMessageW(FHandle, &msg) != FALSE;
  // The dialog manager selects all of an edit control's text when Tab moves into it.
  if (handled && focusBefore != mmStatus && GetFocus() == mmStatus) FocusControl(mmStatus);
  return handled;
}

void TMainForm::FocusControl(HWND control) {
  if (GetFocus() != control) SetFocus(control);
  if (control == mmStatus) {
    const int end = GetWindowTextLengthW(mmStatus);
    SendMessageW(mmStatus, EM_SETSEL, end, end);
    SendMessageW(mmStatus, EM_SCROLLCARET, 0, 0);
  }
}

void TMainForm::SetFileChooser(std::unique_ptr<qv3::TFileChooser> chooser) { FileOpenDialog1 = std::move(chooser); }

void TMainForm::btnUpdateClick() {
  if (!FileOpenDialog1->Execute()) return;
  RunBatch(FileOpenDialog1->Files(), qv3::TFolders::NotWalked);
}

void TMainForm::DropFiles(HDROP drop) {
  const TDropList dropped(drop);
  const std::vector<std::filesystem::path> files = dropped.Files();
  if (!files.empty()) RunBatch(files, qv3::TFolders::Walked);
}

void TMainForm::RunBatch(const std::vector<std::filesystem::path>& files, qv3::TFolders folders) {
  // Ends before the error box opens: the box takes no click that was meant for the window.
  const TBusyBatch busy;
  qv3::TUpdateBatch(*FStatusLines).Run(files, folders);
}

void TMainForm::HandleException() noexcept {
  std::wstring message;
  try {
    throw;
  } catch (const std::exception& error) {
    try {
      message = Widen(error.what());
    } catch (...) {
      message = L"Out of memory";
    }
  } catch (...) {
    message = L"Unknown error";
  }
  MessageBoxW(FHandle, message.c_str(), Widen(layout::ProgramName).c_str(), MB_ICONERROR | MB_OK);
}

LRESULT CALLBACK TMainForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    form->FHandle = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TMainForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!form) return DefWindowProcW(window, message, wParam, lParam);
  // The system's code that called us cannot carry a C++ exception.
  try {
    return form->HandleMessage(message, wParam, lParam);
  } catch (...) {
    form->HandleException();
    return 0;
  }
}

LRESULT TMainForm::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
  case WM_COMMAND:
    if (LOWORD(wParam) == btnUpdateId && HIWORD(wParam) == BN_CLICKED) {
      btnUpdateClick();
      return 0;
    }
    // Return: the dialog manager asks for the default command, as there is no default button. On the focused
    // button Return presses it, as Space does; elsewhere it does nothing.
    if (LOWORD(wParam) == IDOK && HIWORD(wParam) == 0 && lParam == 0) {
      if (GetFocus() == btnUpdate) btnUpdateClick();
      return 0;
    }
    break;
  case WM_DROPFILES:
    DropFiles(reinterpret_cast<HDROP>(wParam));
    return 0;
  case WM_SIZE:
    LayOutControls();
    return 0;
  case WM_DPICHANGED: {
    FDpi = LOWORD(wParam);
    ScaleFont();
    const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
    SetWindowPos(FHandle, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // The suggested rectangle may be the current one, which sends no WM_SIZE.
    LayOutControls();
    return 0;
  }
  // A plain window forgets its focused control when it is deactivated; a dialog box would not.
  case WM_ACTIVATE:
    if (LOWORD(wParam) == WA_INACTIVE) {
      const HWND focused = GetFocus();
      if (focused && IsChild(FHandle, focused)) FFocused = focused;
    }
    break;
  case WM_SETFOCUS:
    if (FFocused && IsWindow(FFocused)) SetFocus(FFocused);
    return 0;
  // Sent by the memo for Tab under the dialog manager, which a dialog box's own procedure would handle.
  case WM_NEXTDLGCTL: {
    const HWND next = LOWORD(lParam) ? reinterpret_cast<HWND>(wParam)
                                     : GetNextDlgTabItem(FHandle, GetFocus(), wParam != 0 ? TRUE : FALSE);
    if (next) FocusControl(next);
    return 0;
  }
  case WM_DESTROY:
    // Closing the window ends the program; a form that its owner deletes does not.
    if (!FDestroying) PostQuitMessage(0);
    return 0;
  case WM_NCDESTROY: {
    const HWND window = std::exchange(FHandle, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    mmStatus = nullptr;
    btnUpdate = nullptr;
    return DefWindowProcW(window, message, wParam, lParam);
  }
  default:
    break;
  }
  return DefWindowProcW(FHandle, message, wParam, lParam);
}
