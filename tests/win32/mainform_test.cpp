// The Windows window over the batch. Every batch here starts with a click on the real Update button; the file
// dialog is replaced by a chooser that hands over a prepared list, except where the dialog's settings are read
// back. The error box is the real MessageBoxW, answered by a hook on this thread.
#include "app/win32/FileOpenDialog.h"
#include "app/win32/MainF.h"
#include "app/win32/WideText.h"

#include <shellapi.h>
#include <shlobj.h>

#include "DataFiles.h"
#include "FakeChooser.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int DesignedWidth = 628;
constexpr int DesignedHeight = 442;

// What the dialog answers; the test keeps it, the window owns the chooser that reads it.
using qv3test::TChoice;
using qv3test::TFakeChooser;

// A message box seen by the hook: its caption, the texts of its controls and whether it shows the error icon.
struct TBoxSeen {
  std::wstring Caption;
  std::wstring Text;
  bool ErrorIcon = false;
};

thread_local std::vector<TBoxSeen>* BoxesSeen = nullptr;

BOOL CALLBACK CollectChild(HWND child, LPARAM box) {
  auto& seen = *reinterpret_cast<TBoxSeen*>(box);
  wchar_t text[1024] = {};
  GetWindowTextW(child, text, 1024);
  seen.Text += text;
  seen.Text += L'\n';
  if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
      reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) == LoadIconW(nullptr, IDI_ERROR))
    seen.ErrorIcon = true;
  return TRUE;
}

// Records every dialog box that opens on this thread and presses its OK button.
LRESULT CALLBACK AnswerDialogs(int code, WPARAM wParam, LPARAM lParam) {
  const auto& call = *reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  if (code == HC_ACTION && call.message == WM_INITDIALOG && BoxesSeen) {
    TBoxSeen seen;
    wchar_t caption[256] = {};
    GetWindowTextW(call.hwnd, caption, 256);
    seen.Caption = caption;
    EnumChildWindows(call.hwnd, CollectChild, reinterpret_cast<LPARAM>(&seen));
    BoxesSeen->push_back(seen);
    PostMessageW(call.hwnd, WM_COMMAND, IDOK, 0);
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// A control's bounds in its parent's client coordinates.
RECT BoundsOf(HWND control) {
  RECT bounds{};
  GetWindowRect(control, &bounds);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&bounds), 2);
  return bounds;
}

SIZE ClientSize(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right, client.bottom};
}

std::string Describe(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

int Scaled(int designed, UINT dpi) { return MulDiv(designed, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI); }

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

class Form : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    FForm = std::make_unique<TMainForm>(GetModuleHandleW(nullptr));
    FForm->SetFileChooser(std::make_unique<TFakeChooser>(FChoice));
    FMemo = GetDlgItem(FForm->Handle(), TMainForm::mmStatusId);
    FButton = GetDlgItem(FForm->Handle(), TMainForm::btnUpdateId);
    ASSERT_NE(FMemo, nullptr);
    ASSERT_NE(FButton, nullptr);
    BoxesSeen = &FBoxes;
    FHook = SetWindowsHookExW(WH_CALLWNDPROCRET, AnswerDialogs, nullptr, GetCurrentThreadId());
    ASSERT_NE(FHook, nullptr);
  }
  void TearDown() override {
    if (FHook) UnhookWindowsHookEx(FHook);
    BoxesSeen = nullptr;
    FForm.reset();
    Pump();
    CoUninitialize();
  }

  // What the message loop does with whatever is queued.
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        FQuitPosted = true;
        continue;
      }
      if (FForm && FForm->Handle() && FForm->IsDialogMessage(msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // A key as the message loop would get it, sent to the control with the focus.
  void Key(UINT message, WPARAM key, LPARAM flags = 1) {
    MSG msg{GetFocus(), message, key, flags, 0, {}};
    if (!FForm->IsDialogMessage(msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Pump();
  }
  void Click() {
    SendMessageW(FButton, BM_CLICK, 0, 0);
    Pump();
  }
  std::string Write(const std::string& name, const qv3test::TDataFileOptions& options = {}) {
    qv3test::WriteDataFile(FDir / name, options);
    return Path(name);
  }
  std::string Path(const std::string& name) const { return plat::PathToUtf8(FDir / name); }
  std::wstring Updated(const std::string& source, const std::string& output) const {
    return Widen(qv3::UpdatedLine(Path(source), Path(output)));
  }
  UINT Dpi() const { return FForm->Dpi(); }
  // What the system does when the window moves to a monitor of another DPI: it suggests the window's rectangle
  // for that DPI (here: moved by a little, the frame left as it is). Returns the suggested rectangle.
  RECT SetDpi(UINT dpi) {
    RECT window{};
    GetWindowRect(FForm->Handle(), &window);
    const SIZE client = ClientSize(FForm->Handle());
    const SIZE frame{window.right - window.left - client.cx, window.bottom - window.top - client.cy};
    const RECT suggested{window.left + 10, window.top + 20, window.left + 10 + Scaled(DesignedWidth, dpi) + frame.cx,
                         window.top + 20 + Scaled(DesignedHeight, dpi) + frame.cy};
    SendMessageW(FForm->Handle(), 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    return suggested;
  }

  qv3test::TTempDir FDir;
  TChoice FChoice;
  std::unique_ptr<TMainForm> FForm;
  HWND FMemo = nullptr;
  HWND FButton = nullptr;
  std::vector<TBoxSeen> FBoxes;
  HHOOK FHook = nullptr;
  bool FQuitPosted = false;
};

// The layout in pixels at 96 DPI, where it is given; FollowsAChangeOfDpi scales it.
TEST_F(Form, WindowAsDesigned) {
  const HWND window = FForm->Handle();
  EXPECT_EQ(TextOf(window), L"Update QV3 File(s) - 28th August, 2024");
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  for (const LONG wanted : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX})
    EXPECT_EQ(style & wanted, wanted) << std::hex << wanted;
  EXPECT_EQ(GetClassLongPtrW(window, GCLP_HBRBACKGROUND), static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
  EXPECT_EQ(GetMenu(window), nullptr);
  // Created for the DPI of its monitor.
  const SIZE initial = ClientSize(window);
  EXPECT_EQ(initial.cx, Scaled(DesignedWidth, Dpi()));
  EXPECT_EQ(initial.cy, Scaled(DesignedHeight, Dpi()));
  const auto dpiForWindow = reinterpret_cast<UINT(WINAPI*)(HWND)>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (dpiForWindow) {
    EXPECT_EQ(Dpi(), dpiForWindow(window));
  }

  SetDpi(96);
  const SIZE client = ClientSize(window);
  EXPECT_EQ(client.cx, DesignedWidth);
  EXPECT_EQ(client.cy, DesignedHeight);

  // Nothing but the two controls, the memo first in tab order.
  EXPECT_EQ(GetWindow(window, GW_CHILD), FMemo);
  EXPECT_EQ(GetWindow(FMemo, GW_HWNDNEXT), FButton);
  EXPECT_EQ(GetWindow(FButton, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetNextDlgTabItem(window, FMemo, FALSE), FButton);
  EXPECT_EQ(GetNextDlgTabItem(window, FButton, FALSE), FMemo);
}

TEST_F(Form, HasTheProgramsIcons) {
  for (const WPARAM which : {ICON_BIG, ICON_SMALL}) {
    const auto icon = reinterpret_cast<HICON>(SendMessageW(FForm->Handle(), WM_GETICON, which, 0));
    ASSERT_NE(icon, nullptr) << which;
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    EXPECT_EQ(bitmap.bmWidth, GetSystemMetrics(which == ICON_BIG ? SM_CXICON : SM_CXSMICON)) << which;
  }
}

TEST_F(Form, MemoAsDesigned) {
  const LONG style = GetWindowLongW(FMemo, GWL_STYLE);
  for (const LONG wanted : {ES_MULTILINE, ES_AUTOVSCROLL, WS_VSCROLL, WS_TABSTOP, WS_VISIBLE})
    EXPECT_EQ(style & wanted, wanted) << std::hex << wanted;
  // Word wrap, editable; the selection hidden while the memo has no focus.
  for (const LONG unwanted : {ES_AUTOHSCROLL, WS_HSCROLL, ES_READONLY, ES_NOHIDESEL})
    EXPECT_EQ(style & unwanted, 0) << std::hex << unwanted;
  EXPECT_GE(static_cast<unsigned long>(SendMessageW(FMemo, EM_GETLIMITTEXT, 0, 0)), 0x7FFFFFFEul);
  EXPECT_EQ(TextOf(FMemo), L"");
  SetDpi(96);
  const RECT bounds = BoundsOf(FMemo);
  const RECT expected{8, 16, 8 + 612, 16 + 387};
  EXPECT_TRUE(SameRect(bounds, expected)) << Describe(bounds) << " instead of " << Describe(expected);
}

TEST_F(Form, ButtonAsDesigned) {
  EXPECT_EQ(TextOf(FButton), L"&Update...");
  const LONG style = GetWindowLongW(FButton, GWL_STYLE);
  // A push button that is not the default button.
  EXPECT_EQ(style & BS_TYPEMASK, BS_PUSHBUTTON);
  EXPECT_EQ(style & WS_TABSTOP, WS_TABSTOP);
  EXPECT_EQ(SendMessageW(FButton, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON, 0);
  SetDpi(96);
  const RECT bounds = BoundsOf(FButton);
  const RECT expected{545, 409, 545 + 75, 409 + 25};
  EXPECT_TRUE(SameRect(bounds, expected)) << Describe(bounds) << " instead of " << Describe(expected);
}

TEST_F(Form, FontOfTheControls) {
  for (const HWND control : {FMemo, FButton}) {
    const LOGFONTW font = FontOf(control);
    EXPECT_STREQ(font.lfFaceName, L"Segoe UI");
    EXPECT_EQ(font.lfHeight, -Scaled(12, Dpi()));
    EXPECT_EQ(font.lfWeight, FW_NORMAL);
    EXPECT_FALSE(font.lfItalic || font.lfUnderline || font.lfStrikeOut);
  }
}

TEST_F(Form, CentredOnItsMonitorWhenFirstShown) {
  FForm->Show(SW_SHOWNORMAL);
  Pump();
  RECT bounds{};
  GetWindowRect(FForm->Handle(), &bounds);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(FForm->Handle(), MONITOR_DEFAULTTOPRIMARY), &monitor));
  const RECT& work = monitor.rcWork;
  // Halves are rounded down, so the window may sit half a pixel off.
  EXPECT_NEAR(bounds.left + bounds.right, work.left + work.right, 1) << Describe(bounds) << Describe(work);
  EXPECT_NEAR(bounds.top + bounds.bottom, work.top + work.bottom, 1) << Describe(bounds) << Describe(work);
  // Shown again, it stays where the user put it.
  SetWindowPos(FForm->Handle(), nullptr, work.left + 3, work.top + 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  FForm->Show(SW_SHOWNORMAL);
  RECT again{};
  GetWindowRect(FForm->Handle(), &again);
  EXPECT_EQ(again.left, work.left + 3);
  EXPECT_EQ(again.top, work.top + 5);
}

TEST_F(Form, ControlsFollowTheirEdgesOnResize) {
  struct TCase {
    int GrowX, GrowY;
  };
  // Larger, smaller, and smaller than the margins leave room for, where the memo shrinks to nothing.
  for (const TCase c : {TCase{100, 60}, TCase{-40, -25}, TCase{-700, -500}, TCase{0, 0}}) {
    RECT window{};
    GetWindowRect(FForm->Handle(), &window);
    const SIZE before = ClientSize(FForm->Handle());
    SetWindowPos(FForm->Handle(), nullptr, 0, 0, window.right - window.left + c.GrowX,
                 window.bottom - window.top + c.GrowY, SWP_NOMOVE | SWP_NOZORDER);
    const SIZE client = ClientSize(FForm->Handle());
    if (c.GrowX > 0 || c.GrowY > 0) {
      ASSERT_TRUE(client.cx > before.cx && client.cy > before.cy);
    }

    const RECT memo = BoundsOf(FMemo);
    const RECT button = BoundsOf(FButton);
    const long s8 = Scaled(8, Dpi());
    const long s16 = Scaled(16, Dpi());
    EXPECT_EQ(memo.left, s8);
    EXPECT_EQ(memo.top, s16);
    EXPECT_EQ(memo.right, std::max(s8, client.cx - s8)) << "client width " << client.cx;
    EXPECT_EQ(memo.bottom, std::max(s16, client.cy - Scaled(39, Dpi()))) << "client height " << client.cy;
    EXPECT_EQ(button.right, client.cx - s8);
    EXPECT_EQ(button.bottom, client.cy - s8);
    EXPECT_EQ(button.right - button.left, Scaled(75, Dpi()));
    EXPECT_EQ(button.bottom - button.top, Scaled(25, Dpi()));
    // Back to the designed size for the next case.
    SetWindowPos(FForm->Handle(), nullptr, 0, 0, window.right - window.left, window.bottom - window.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  }
}

TEST_F(Form, FollowsAChangeOfDpi) {
  for (const UINT dpi : {144u, 192u, 120u, 96u}) {
    const RECT suggested = SetDpi(dpi);
    EXPECT_EQ(FForm->Dpi(), dpi);

    RECT now{};
    GetWindowRect(FForm->Handle(), &now);
    EXPECT_TRUE(SameRect(now, suggested)) << dpi << ": " << Describe(now) << " instead of " << Describe(suggested);
    EXPECT_EQ(FontOf(FMemo).lfHeight, -Scaled(12, dpi)) << dpi;
    EXPECT_EQ(FontOf(FButton).lfHeight, -Scaled(12, dpi)) << dpi;
    // The scaled design: margins to the edges each control follows, the button's size; a scaled position could
    // be a pixel off where the margin is rounded on its own.
    const SIZE client = ClientSize(FForm->Handle());
    EXPECT_EQ(client.cx, Scaled(DesignedWidth, dpi)) << dpi;
    EXPECT_EQ(client.cy, Scaled(DesignedHeight, dpi)) << dpi;
    const RECT memo = BoundsOf(FMemo);
    const RECT memoExpected{Scaled(8, dpi), Scaled(16, dpi), client.cx - Scaled(8, dpi), client.cy - Scaled(39, dpi)};
    EXPECT_TRUE(SameRect(memo, memoExpected))
        << dpi << ": " << Describe(memo) << " instead of " << Describe(memoExpected);
    const RECT button = BoundsOf(FButton);
    const RECT buttonExpected{client.cx - Scaled(8, dpi) - Scaled(75, dpi),
                              client.cy - Scaled(8, dpi) - Scaled(25, dpi), client.cx - Scaled(8, dpi),
                              client.cy - Scaled(8, dpi)};
    EXPECT_TRUE(SameRect(button, buttonExpected))
        << dpi << ": " << Describe(button) << " instead of " << Describe(buttonExpected);
  }
}

TEST_F(Form, ClickRunsTheBatchAndAddsALinePerFile) {
  Write("Pump.QV3");
  Write("NoHeader.QV3", {.Version = std::nullopt});
  FChoice.Files = {Path("Pump.QV3"), Path("Missing.QV3"), Path("NoHeader.QV3")};
  Click();
  EXPECT_EQ(FChoice.Executions, 1);
  EXPECT_EQ(TextOf(FMemo), Updated("Pump.QV3", "Pump-1.qv3") + L"\r\n" +
                               Widen(qv3::NotRecognisedLine(Path("Missing.QV3"))) + L"\r\n" +
                               Widen(qv3::NotRecognisedLine(Path("NoHeader.QV3"))));
  EXPECT_TRUE(fs::is_regular_file(FDir / "Pump-1.qv3"));
  EXPECT_FALSE(fs::exists(FDir / "NoHeader-1.qv3"));
  EXPECT_TRUE(FBoxes.empty());

  // Lines accumulate over batches.
  FChoice.Files = {Path("Pump.QV3")};
  Click();
  EXPECT_EQ(TextOf(FMemo).substr(TextOf(FMemo).rfind(L"\r\n") + 2), Updated("Pump.QV3", "Pump-2.qv3"));
}

TEST_F(Form, AFolderNamedInTheDialogIsNotWalked) {
  Write("Pump.QV3");
  fs::create_directory(FDir / "Sub.QV3");
  Write("Sub.QV3\\In.QV3");
  FChoice.Files = {Path("Pump.QV3"), Path("Sub.QV3")};
  Click();
  EXPECT_EQ(TextOf(FMemo), Updated("Pump.QV3", "Pump-1.qv3") + L"\r\n" +
                               Widen(qv3::NotRecognisedLine(plat::Utf8ToPath(Path("Sub.QV3")))));
  EXPECT_FALSE(fs::exists(FDir / "Sub.QV3" / "In-1.qv3"));
  EXPECT_TRUE(FBoxes.empty());
}

TEST_F(Form, CancelledOrEmptyChoiceChangesNothing) {
  Write("Pump.QV3");
  for (const bool confirmed : {false, true}) {
    FChoice.Confirmed = confirmed;
    FChoice.Files = confirmed ? std::vector<std::string>{} : std::vector<std::string>{Path("Pump.QV3")};
    Click();
    EXPECT_EQ(TextOf(FMemo), L"");
    EXPECT_FALSE(fs::exists(FDir / "Pump-1.qv3"));
  }
  EXPECT_EQ(FChoice.Executions, 2);
}

TEST_F(Form, LinesGoAfterTypedText) {
  Write("Pump.QV3");
  struct TCase {
    const wchar_t* Typed;
    const wchar_t* Before; // what the memo holds in front of the new line
  };
  const TCase cases[] = {
      {L"", L""},
      {L"typed", L"typed\r\n"},
      {L"typed\r\n", L"typed\r\n"},
      {L"typed\r\n\r\n", L"typed\r\n\r\n"},
      {L"two\r\nlines", L"two\r\nlines\r\n"},
      // Wrapped at the memo's width: still one line.
      {L"a long line of words that the memo wraps many times over, because it is far wider than the memo is, "
       L"and wider still",
       L"a long line of words that the memo wraps many times over, because it is far wider than the memo is, "
       L"and wider still\r\n"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SetWindowTextW(FMemo, c.Typed);
    // The caret at the start: the line goes to the end all the same.
    SendMessageW(FMemo, EM_SETSEL, 0, 0);
    FChoice.Files = {Path("Pump.QV3")};
    Click();
    ++n;
    EXPECT_EQ(TextOf(FMemo), c.Before + Updated("Pump.QV3", "Pump-" + std::to_string(n) + ".qv3")) << c.Typed;
  }
}

TEST_F(Form, ErrorIsShownAndTheWindowStaysForTheNextBatch) {
  Write("A.QV3");
  std::ofstream(FDir / "B.QV3") << "not a data packet";
  Write("C.QV3");
  FChoice.Files = {Path("A.QV3"), Path("B.QV3"), Path("C.QV3")};
  Click();

  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_NE(FBoxes[0].Text.find(Widen(Path("B.QV3"))), std::wstring::npos) << Narrow(FBoxes[0].Text);
  EXPECT_TRUE(FBoxes[0].ErrorIcon);
  EXPECT_EQ(FBoxes[0].Caption, L"DidareVO3Ziv353");
  // The first file's line stays; the third file was not handled.
  EXPECT_EQ(TextOf(FMemo), Updated("A.QV3", "A-1.qv3"));
  EXPECT_FALSE(fs::exists(FDir / "C-1.qv3"));

  ASSERT_TRUE(IsWindow(FForm->Handle()));
  EXPECT_FALSE(FQuitPosted);
  FChoice.Files = {Path("C.QV3")};
  Click();
  EXPECT_EQ(TextOf(FMemo), Updated("A.QV3", "A-1.qv3") + L"\r\n" + Updated("C.QV3", "C-1.qv3"));
  EXPECT_EQ(FBoxes.size(), 1u);
}

TEST_F(Form, ErrorTextThatIsNotAsciiReachesTheBox) {
  const std::string folder = "Pr\xC3\xBC"
                             "fung \xCE\xA9";
  fs::create_directory(FDir / plat::Utf8ToPath(folder));
  std::ofstream(FDir / plat::Utf8ToPath(folder) / "B.QV3") << "not a data packet";
  FChoice.Files = {plat::PathToUtf8(FDir / plat::Utf8ToPath(folder) / "B.QV3")};
  Click();
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_NE(FBoxes[0].Text.find(L"Pr\u00FCfung \u03A9\\B.QV3"), std::wstring::npos) << Narrow(FBoxes[0].Text);
}

// The window reads files plainly: a compressed one ends the batch with a box that says what it is.
TEST_F(Form, CompressedFileIsNamedAsSuch) {
  const std::string packed = Write("Packed.QV3");
  {
    qv3::TQVClientDataSet dataset;
    std::int32_t version = 0;
    ASSERT_TRUE(dataset.LoadFromFileEx(FDir / "Packed.QV3", version, false, 0));
    dataset.SaveToFileEx(FDir / "Packed.QV3", version, true);
  }
  FChoice.Files = {packed};
  Click();
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_NE(FBoxes[0].Text.find(Widen("\"" + packed + "\" is a compressed data file (a zlib stream)")),
            std::wstring::npos)
      << Narrow(FBoxes[0].Text);
  EXPECT_EQ(TextOf(FMemo), L"");
  EXPECT_FALSE(fs::exists(FDir / "Packed-1.qv3"));
}

TEST_F(Form, KeyboardAsInADialog) {
  SetFocus(FMemo);
  ASSERT_EQ(GetFocus(), FMemo);
  // Tab leaves the memo without typing a tab, and comes round again.
  Key(WM_KEYDOWN, VK_TAB);
  EXPECT_EQ(GetFocus(), FButton);
  EXPECT_EQ(TextOf(FMemo), L"");
  Key(WM_KEYDOWN, VK_TAB);
  EXPECT_EQ(GetFocus(), FMemo);

  // Escape in the memo does not close the window.
  Key(WM_KEYDOWN, VK_ESCAPE);
  EXPECT_TRUE(IsWindow(FForm->Handle()));
  EXPECT_FALSE(FQuitPosted);

  // Alt+U presses the button from the memo; a plain u is typed.
  Key(WM_CHAR, L'u');
  EXPECT_EQ(FChoice.Executions, 0);
  EXPECT_EQ(TextOf(FMemo), L"u");
  FChoice.Confirmed = false;
  Key(WM_SYSCHAR, L'u', 1 | (1 << 29));
  EXPECT_EQ(FChoice.Executions, 1);

  // Return in the memo starts a new line and presses nothing.
  SetFocus(FMemo);
  SendMessageW(FMemo, EM_SETSEL, 1, 1);
  Key(WM_KEYDOWN, VK_RETURN); // translated into the character
  EXPECT_EQ(TextOf(FMemo), L"u\r\n");
  EXPECT_EQ(FChoice.Executions, 1);
  EXPECT_TRUE(IsWindow(FForm->Handle()));
}

// Keys on the focused button: Return and Space press it, as on any push button; Escape does nothing.
TEST_F(Form, KeysOnTheFocusedButton) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<UINT, WPARAM>> Messages;
    int Presses;
  };
  const TCase cases[] = {
      {"Return", {{WM_KEYDOWN, VK_RETURN}, {WM_KEYUP, VK_RETURN}}, 1},
      {"Space", {{WM_KEYDOWN, VK_SPACE}, {WM_KEYUP, VK_SPACE}}, 1},
      {"Escape", {{WM_KEYDOWN, VK_ESCAPE}, {WM_KEYUP, VK_ESCAPE}}, 0},
  };
  FChoice.Confirmed = false;
  for (const TCase& c : cases) {
    const int before = FChoice.Executions;
    SetFocus(FButton);
    ASSERT_EQ(GetFocus(), FButton);
    for (const auto& [message, key] : c.Messages) Key(message, key, message == WM_KEYUP ? 0xC0000001 : 1);
    EXPECT_EQ(FChoice.Executions - before, c.Presses) << c.Name;
    EXPECT_TRUE(IsWindow(FForm->Handle())) << c.Name;
    EXPECT_FALSE(FQuitPosted) << c.Name;
  }
}

// Entering the memo by Tab or Shift+Tab puts the caret at the end and selects nothing: the next key typed must not
// replace the report.
TEST_F(Form, TabIntoTheMemoSelectsNothing) {
  const std::wstring report = L"\"C:\\a.QV3\" updated to \"C:\\a-1.qv3\"\r\nUnable to update \"C:\\b.QV3\"";
  SetWindowTextW(FMemo, report.c_str());
  const DWORD end = static_cast<DWORD>(report.size());
  for (const bool shift : {false, true}) {
    SetFocus(FButton);
    if (shift) {
      BYTE keys[256] = {};
      GetKeyboardState(keys);
      keys[VK_SHIFT] = 0x80;
      SetKeyboardState(keys);
    }
    Key(WM_KEYDOWN, VK_TAB);
    if (shift) {
      BYTE keys[256] = {};
      GetKeyboardState(keys);
      keys[VK_SHIFT] = 0;
      SetKeyboardState(keys);
    }
    ASSERT_EQ(GetFocus(), FMemo) << "shift " << shift;
    DWORD start = 0, stop = 0;
    SendMessageW(FMemo, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&stop));
    EXPECT_EQ(start, end) << "shift " << shift;
    EXPECT_EQ(stop, end) << "shift " << shift;
    Key(WM_CHAR, L'x');
    EXPECT_EQ(TextOf(FMemo), report + L"x") << "shift " << shift;
    SetWindowTextW(FMemo, report.c_str());
  }
}

// Each line is painted before the batch goes on to the next file.
TEST_F(Form, LinesAreOnScreenWhileTheBatchRuns) {
  FForm->Show(SW_SHOWNORMAL);
  Pump();
  Write("A.QV3");
  Write("C.QV3");
  FChoice.Files = {Path("A.QV3"), Path("B.QV3"), Path("C.QV3")};
  struct TSeen {
    std::wstring Text;
    bool Unpainted;
  };
  std::vector<TSeen> seen;
  FForm->SetLineObserver([&] { seen.push_back({TextOf(FMemo), GetUpdateRect(FMemo, nullptr, FALSE) != FALSE}); });
  Click();

  ASSERT_EQ(seen.size(), 3u);
  const std::wstring lines[] = {Updated("A.QV3", "A-1.qv3"), Widen(qv3::NotRecognisedLine(Path("B.QV3"))),
                                Updated("C.QV3", "C-1.qv3")};
  std::wstring expected;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    expected += (i ? L"\r\n" : L"") + lines[i];
    EXPECT_EQ(seen[i].Text, expected) << "line " << i + 1;
    EXPECT_FALSE(seen[i].Unpainted) << "line " << i + 1 << " was not painted";
  }
}

// Clicks and keys that arrive while a batch runs wait in the queue, as the batch does not return to the message
// loop; when it ends they are thrown away, not acted on. The busy cursor shows meanwhile, and only then.
TEST_F(Form, InputDuringTheBatchIsDropped) {
  FForm->Show(SW_SHOWNORMAL);
  Pump();
  Write("A.QV3");
  Write("B.QV3");
  FChoice.Files = {Path("A.QV3"), Path("B.QV3")};
  SetFocus(FMemo);
  const HCURSOR busy = LoadCursorW(nullptr, IDC_WAIT);
  std::vector<bool> busyAtLine;
  FForm->SetLineObserver([&] {
    busyAtLine.push_back(GetCursor() == busy);
    if (busyAtLine.size() > 1) return;
    // A click on Update and a key for the memo, as the system queues them.
    PostMessageW(FButton, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageW(FButton, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    PostMessageW(FMemo, WM_KEYDOWN, 'X', 1);
    PostMessageW(FMemo, WM_CHAR, L'x', 1);
    PostMessageW(FMemo, WM_KEYUP, 'X', 0xC0000001);
  });
  Click(); // and whatever survived the batch is handled

  EXPECT_EQ(busyAtLine, (std::vector<bool>{true, true}));
  EXPECT_NE(GetCursor(), busy);
  EXPECT_EQ(FChoice.Executions, 1);
  EXPECT_EQ(TextOf(FMemo), Updated("A.QV3", "A-1.qv3") + L"\r\n" + Updated("B.QV3", "B-1.qv3"));

  // Input after the batch is taken as ever.
  FForm->SetLineObserver(nullptr);
  FChoice.Confirmed = false;
  PostMessageW(FMemo, WM_CHAR, L'x', 1);
  PostMessageW(FButton, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
  PostMessageW(FButton, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
  Pump();
  EXPECT_EQ(TextOf(FMemo).back(), L'x');
  EXPECT_EQ(FChoice.Executions, 2);
}

// A list of dropped files as the shell hands it over: a DROPFILES header and the names, each ending in a null, and
// a null after the last.
HDROP DropListOf(const std::vector<std::string>& paths) {
  std::wstring names;
  for (const std::string& path : paths) names += Widen(path) + L'\0';
  names += L'\0';
  const HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + names.size() * sizeof(wchar_t));
  auto* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  std::copy(names.begin(), names.end(), reinterpret_cast<wchar_t*>(header + 1));
  GlobalUnlock(memory);
  return static_cast<HDROP>(memory);
}

TEST_F(Form, DroppedFilesRunTheBatch) {
  Write("Pump.QV3");
  Write("NoHeader.QV3", {.Version = std::nullopt});
  // Posted, as the shell posts it: the message loop runs the batch.
  PostMessageW(FForm->Handle(), WM_DROPFILES,
               reinterpret_cast<WPARAM>(DropListOf({Path("NoHeader.QV3"), Path("Pump.QV3")})), 0);
  Pump();
  EXPECT_EQ(FChoice.Executions, 0);
  EXPECT_EQ(TextOf(FMemo),
            Widen(qv3::NotRecognisedLine(Path("NoHeader.QV3"))) + L"\r\n" + Updated("Pump.QV3", "Pump-1.qv3"));
  EXPECT_TRUE(fs::is_regular_file(FDir / "Pump-1.qv3"));
  EXPECT_NE(GetWindowLongW(FForm->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);

  // An error ends a dropped batch as it ends a chosen one: in the error box, the window staying.
  std::ofstream(FDir / "Broken.QV3") << "not a data packet";
  PostMessageW(FForm->Handle(), WM_DROPFILES,
               reinterpret_cast<WPARAM>(DropListOf({Path("Broken.QV3"), Path("Pump.QV3")})), 0);
  Pump();
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_NE(FBoxes[0].Text.find(Widen(Path("Broken.QV3"))), std::wstring::npos) << Narrow(FBoxes[0].Text);
  EXPECT_FALSE(fs::exists(FDir / "Pump-2.qv3"));
  EXPECT_TRUE(IsWindow(FForm->Handle()));
}

TEST_F(Form, ClosingTheWindowEndsTheMessageLoopDeletingTheFormDoesNot) {
  FForm.reset();
  Pump();
  EXPECT_FALSE(FQuitPosted);

  FForm = std::make_unique<TMainForm>(GetModuleHandleW(nullptr));
  SendMessageW(FForm->Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(FForm->Handle(), nullptr);
  Pump();
  EXPECT_TRUE(FQuitPosted);
}

TEST(FileOpenDialog, Settings) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    const plat::TInterfacePtr<IFileOpenDialog> dialog = TFileOpenDialog::NewDialog();
    FILEOPENDIALOGOPTIONS options = 0;
    ASSERT_TRUE(SUCCEEDED(dialog->GetOptions(&options)));
    EXPECT_EQ(options & FOS_ALLOWMULTISELECT, static_cast<FILEOPENDIALOGOPTIONS>(FOS_ALLOWMULTISELECT));
    // No demand that a chosen file or its folder exist, and nothing else asked for.
    for (const FILEOPENDIALOGOPTIONS unwanted :
         {FOS_FILEMUSTEXIST, FOS_PATHMUSTEXIST, FOS_CREATEPROMPT, FOS_NOVALIDATE, FOS_PICKFOLDERS, FOS_FORCESHOWHIDDEN})
      EXPECT_EQ(options & unwanted, 0u) << std::hex << unwanted;
    UINT type = 0;
    ASSERT_TRUE(SUCCEEDED(dialog->GetFileTypeIndex(&type)));
    EXPECT_EQ(type, 1u);
  }
  CoUninitialize();
}

TEST(ComError, NamesTheCallAndTheResult) {
  const TComError error("IFileOpenDialog::Show", E_ACCESSDENIED);
  EXPECT_EQ(error.Result(), E_ACCESSDENIED);
  const std::string message = error.what();
  EXPECT_EQ(message.rfind("IFileOpenDialog::Show failed (0x80070005): ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("IFileOpenDialog::Show failed (0x80070005): ").size()) << message;
}

TEST(WideText, RoundTrips) {
  const std::string cases[] = {"", "plain",
                               "Pr\xC3\xBC"
                               "fung",
                               "\xF0\x9F\x98\x80", std::string("caf\xE9", 4)};
  for (const std::string& text : cases) EXPECT_EQ(Narrow(Widen(text)), text);
  EXPECT_EQ(Widen("\xCE\xA9\\x"), L"\u03A9\\x");
  EXPECT_EQ(Widen("\xF0\x9F\x98\x80"), L"\U0001F600");
}

} // namespace
