// The window of the Windows build: a status memo and an Update button over the batch of app/MainF.h, on the plain
// Windows API. The window procedure is the toolkit boundary: no exception crosses it; one that leaves a handler is
// shown in an error box and the window carries on.
#pragma once

#include "app/MainF.h"

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TMainForm {
public:
  // Control identifiers. Not 1 or 2: the dialog manager sends IDOK and IDCANCEL for Return and Escape.
  static constexpr int mmStatusId = 101;
  static constexpr int btnUpdateId = 102;

  // Creates the window with its controls, hidden, sized for the DPI of the monitor it starts on. Raises
  // std::system_error when the system refuses the window.
  explicit TMainForm(HINSTANCE instance);
  ~TMainForm();
  TMainForm(const TMainForm&) = delete;
  TMainForm& operator=(const TMainForm&) = delete;

  // Centres the window on its monitor the first time, then shows it as showCommand (SW_...) asks.
  void Show(int showCommand);

  // For the message loop, in place of IsDialogMessage: Tab and Shift+Tab move between the controls and Alt+U
  // presses the button. True when msg was handled and must not be dispatched.
  bool IsDialogMessage(MSG& msg);

  // Puts chooser in the place of FileOpenDialog1 for every later batch, so that a batch can run without a dialog.
  void SetFileChooser(std::unique_ptr<qv3::TFileChooser> chooser);

  // Called after each status line is in the memo and on the screen, before the batch goes on to the next file:
  // lets a test look at the memo in the middle of a batch.
  void SetLineObserver(std::function<void()> observer) { FLineObserver = std::move(observer); }

  HWND Handle() const noexcept { return FHandle; }
  // The DPI that the window is laid out for.
  UINT Dpi() const noexcept { return FDpi; }

private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // The application's default exception handling: the message of the exception in flight, in an error box.
  void HandleException() noexcept;

  // The Update command.
  void btnUpdateClick();
  // Files dropped onto the window (WM_DROPFILES): the same batch, without the dialog.
  void DropFiles(HDROP drop);
  // The batch over files, with the busy cursor; clicks and keys given meanwhile are dropped when it ends.
  void RunBatch(const std::vector<std::filesystem::path>& files, qv3::TFolders folders);
  // Gives control the focus as keyboard navigation does; the memo then has its caret at the end and nothing
  // selected, so that a key pressed next does not replace the report.
  void FocusControl(HWND control);

  void CreateControls(HINSTANCE instance);
  void ScaleFont();
  void LayOutControls();
  int Scale(int designed) const noexcept;

  HWND FHandle = nullptr;
  HWND mmStatus = nullptr;
  HWND btnUpdate = nullptr;
  HFONT FFont = nullptr;
  UINT FDpi = USER_DEFAULT_SCREEN_DPI;
  HWND FFocused = nullptr; // the control that had the focus when the window was last deactivated
  bool FShown = false;
  bool FDestroying = false;
  std::unique_ptr<qv3::TFileChooser> FileOpenDialog1;
  std::unique_ptr<qv3::TStatusMemo> FStatusLines;
  std::function<void()> FLineObserver;
};
