// The window of the Linux build: a status memo and an Update button over the batch of app/MainF.h.
#pragma once

#include "app/MainF.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDragEnterEvent;
class QDropEvent;
class QPlainTextEdit;
class QPushButton;
class QResizeEvent;
class QShowEvent;

class TMainForm : public QWidget {
  Q_OBJECT

public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // Puts chooser in the place of FileOpenDialog1 for every later batch, so that a batch can run without a dialog.
  void SetFileChooser(std::unique_ptr<qv3::TFileChooser> chooser);
  // Called after each status line is in the memo, before the batch goes on to the next file: lets a test look at
  // the memo in the middle of a batch.
  void SetLineObserver(std::function<void()> observer) { FLineObserver = std::move(observer); }

protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Files dropped onto the window run the batch that files chosen in the dialog run.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

private slots:
  // The Update command. An error that ends the batch is shown here: the window stays open for the next batch.
  void btnUpdateClick();

private:
  void RunDroppedFiles(const std::vector<std::filesystem::path>& files);
  // The batch over files, with the busy cursor; input that arrives meanwhile is dropped when it ends.
  void RunBatch(const std::vector<std::filesystem::path>& files, qv3::TFolders folders);
  void ShowError(const char* message);

  QPlainTextEdit* mmStatus;
  QPushButton* btnUpdate;
  std::unique_ptr<qv3::TFileChooser> FileOpenDialog1;
  std::unique_ptr<qv3::TStatusMemo> FStatusLines;
  std::function<void()> FLineObserver;
  bool FCentred = false;
};
