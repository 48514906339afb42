#include "app/qt/MainF.h"

#include "app/FormLayout.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QStyle>
#include <QTextCursor>
#include <QUrl>

#include <algorithm>

namespace {

namespace layout = qv3::layout;

// The layout in logical pixels; Qt scales it to the monitor.
constexpr QSize DesignedClientSize(layout::ClientWidth, layout::ClientHeight);
constexpr QRect ToRect(layout::TBounds b) { return QRect(b.Left, b.Top, b.Width, b.Height); }
constexpr QRect MemoBounds = ToRect(layout::MemoBounds);
constexpr QRect ButtonBounds = ToRect(layout::ButtonBounds);

// Where the dialog remembers the folder of the last batch between runs: the user's settings file
// (~/.config/DidareVO3Ziv353/DidareVO3Ziv353.conf, or under $XDG_CONFIG_HOME).
QSettings UserSettings() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("DidareVO3Ziv353"),
                   QStringLiteral("DidareVO3Ziv353"));
}
const QString LastFolderKey = QStringLiteral("FileOpenDialog1/LastFolder");

// FileOpenDialog1: several existing files at a time, of one file type; it opens in the folder of the last batch.
class TQtFileChooser : public qv3::TFileChooser {
public:
  explicit TQtFileChooser(QWidget* parent) : FDialog(std::make_unique<QFileDialog>(parent)) {
    FDialog->setObjectName(QStringLiteral("FileOpenDialog1"));
    FDialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt offers no multi-selection that passes on names of missing files; the batch still copes with them, since
    // the command line can hand it one.
    FDialog->setFileMode(QFileDialog::ExistingFiles);
    const QString filter = QStringLiteral("Qelvarion3 Files (*.QV3)");
    FDialog->setNameFilter(filter);
    FDialog->selectNameFilter(filter);
    FDialog->setDefaultSuffix(QStringLiteral("QV3"));
  }

  bool Execute() override {
    const QString last = UserSettings().value(LastFolderKey).toString();
    if (!last.isEmpty() && QDir(last).exists()) FDialog->setDirectory(last);
    if (FDialog->exec() != QDialog::Accepted) return false;
    const QStringList chosen = FDialog->selectedFiles();
    if (!chosen.isEmpty()) {
      QSettings settings = UserSettings();
      settings.setValue(LastFolderKey, QFileInfo(chosen.first()).absolutePath());
    }
    return true;
  }

  std::vector<std::string> Files() const override {
    std::vector<std::string> files;
    for (const QString& file : FDialog->selectedFiles()) files.push_back(file.toStdString());
    return files;
  }

private:
  // Parented to the window so that it opens over it; the chooser still decides when it goes.
  std::unique_ptr<QFileDialog> FDialog;
};

// The memo seam: each line goes below everything the memo holds, text typed by the user included, wherever the
// caret is, and is on the screen before the batch goes on: the batch does not return to the event loop between
// files, so the memo is painted here, without handling any input.
class TMemoLines : public qv3::TStatusMemo {
public:
  TMemoLines(QPlainTextEdit& memo, const std::function<void()>& observer) : FMemo(memo), FObserver(observer) {}
  void Add(const std::string& line) override {
    // Typed text that ends with a line break leaves an empty last line: the status line takes it rather than
    // leaving a blank line above itself.
    QTextCursor end(FMemo.document());
    end.movePosition(QTextCursor::End);
    if (end.atBlockStart() && !end.atStart()) end.deletePreviousChar();
    FMemo.appendPlainText(QString::fromStdString(line));
    FMemo.repaint();
    FMemo.viewport()->repaint();
    if (FObserver) FObserver();
  }

private:
  QPlainTextEdit& FMemo;
  const std::function<void()>& FObserver;
};

QIcon ApplicationIcon() {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/hicolor/%1x%1/DidareVO3Ziv353.png").arg(size), QSize(size, size));
  return icon;
}

} // namespace

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent), mmStatus(new QPlainTextEdit(this)), btnUpdate(new QPushButton(this)),
      FDataSetOwner(std::make_unique<plat::TComponent>()) {
  setWindowTitle(QString::fromUtf8(layout::Caption));
  setWindowIcon(ApplicationIcon());
  resize(DesignedClientSize);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);
  setAutoFillBackground(true);
  QFont font(QString::fromUtf8(layout::FontName));
  font.setPixelSize(layout::FontPixels);
  font.setStyleHint(QFont::SansSerif); // what fontconfig picks where Segoe UI is not installed
  setFont(font);
  setAcceptDrops(true);

  mmStatus->setObjectName(QStringLiteral("mmStatus"));
  mmStatus->setGeometry(MemoBounds);
  mmStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmStatus->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmStatus->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Tab leaves the memo for the button instead of typing a tab character.
  mmStatus->setTabChangesFocus(true);
  // A drop on the memo is a drop on the window, not text pasted into the memo.
  mmStatus->setAcceptDrops(false);

  btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
  btnUpdate->setText(QString::fromUtf8(layout::ButtonCaption));
  btnUpdate->setGeometry(ButtonBounds);
  btnUpdate->setAutoDefault(false);
  btnUpdate->setDefault(false);
  setTabOrder(mmStatus, btnUpdate);

  FileOpenDialog1 = std::make_unique<TQtFileChooser>(this);
  FStatusLines = std::make_unique<TMemoLines>(*mmStatus, FLineObserver);
  connect(btnUpdate, &QPushButton::clicked, this, &TMainForm::btnUpdateClick);
}

TMainForm::~TMainForm() = default;

void TMainForm::SetFileChooser(std::unique_ptr<qv3::TFileChooser> chooser) { FileOpenDialog1 = std::move(chooser); }

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (FCentred) return;
  FCentred = true;
  setGeometry(QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, size(), screen()->availableGeometry()));
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int grownX = width() - DesignedClientSize.width();
  const int grownY = height() - DesignedClientSize.height();
  mmStatus->setGeometry(MemoBounds.x(), MemoBounds.y(), std::max(0, MemoBounds.width() + grownX),
                        std::max(0, MemoBounds.height() + grownY));
  btnUpdate->move(ButtonBounds.topLeft() + QPoint(grownX, grownY));
}

namespace {

// The local files among urls, in their order.
std::vector<std::string> LocalFiles(const QList<QUrl>& urls) {
  std::vector<std::string> files;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) files.push_back(QDir::toNativeSeparators(url.toLocalFile()).toStdString());
  return files;
}

} // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() && !LocalFiles(event->mimeData()->urls()).empty()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  std::vector<std::string> files = LocalFiles(event->mimeData()->urls());
  if (files.empty()) return;
  event->acceptProposedAction();
  // The batch runs once the drop is over, so that the program the files came from is not kept waiting for it.
  QMetaObject::invokeMethod(
      this, [this, files = std::move(files)] { RunDroppedFiles(files); }, Qt::QueuedConnection);
}

void TMainForm::btnUpdateClick() {
  // Qt cannot carry an exception through its event dispatch: this is where the batch's errors must stop.
  try {
    qv3::TUpdateBatch(FDataSetOwner.get(), *FStatusLines).Run(*FileOpenDialog1);
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
}

void TMainForm::RunDroppedFiles(const std::vector<std::string>& files) {
  // The dialog opens next where the drop came from, as after a batch chosen in it.
  const QFileInfo first(QString::fromStdString(files.front()));
  UserSettings().setValue(LastFolderKey, first.isDir() ? first.absoluteFilePath() : first.absolutePath());
  try {
    qv3::TUpdateBatch(FDataSetOwner.get(), *FStatusLines).Run(files);
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
}

void TMainForm::ShowError(const char* message) {
  QMessageBox::critical(this, QString::fromUtf8(layout::ProgramName), QString::fromUtf8(message));
}
