#include "app/qt/MainF.h"

#include "app/FormLayout.h"
#include "platform/runtime/Errors.h" // PathToUtf8, Utf8ToPath

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QShowEvent>
#include <QStandardPaths>
#include <QStyle>
#include <QTextCursor>
#include <QTreeView>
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
// ~/.config/DidareVO3Ziv353/DidareVO3Ziv353.conf, or the same under $XDG_CONFIG_HOME. Named by its path, so that it
// stays there while the settings Qt keeps of its own go nowhere (KeepToolkitSettingsOffTheDisk).
QSettings UserSettings() {
  return QSettings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                       QStringLiteral("/DidareVO3Ziv353/DidareVO3Ziv353.conf"),
                   QSettings::NativeFormat);
}
const QString LastFolderKey = QStringLiteral("FileOpenDialog1/LastFolder");

// Qt's file dialog keeps its own state (the folders visited, the side bar, the columns, the view) in the user's
// settings, as QtProject.conf: read when a dialog is made, written when it is destroyed, with no option to leave
// it. This program keeps nothing of it: the places where settings named by organisation go are moved inside the
// program's resources, which can be read and never written, and hold no settings. Settings named by their file
// (UserSettings) are not moved.
void KeepToolkitSettingsOffTheDisk() {
  static const bool moved = [] {
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
      for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
        QSettings::setPath(format, scope, QStringLiteral(":/no-settings"));
    return true;
  }();
  static_cast<void>(moved);
}

// A file name Qt gives, as a path of the batch.
std::filesystem::path PathOf(const QString& name) { return plat::Utf8ToPath(name.toStdString()); }

// Qt's dialog opens with columns too narrow for the sizes and dates it shows ("375...MiB"). Each column of its detail
// view is made as wide as the texts it can show, in the dialog's font and locale; when the dialog is first shown,
// and its layout has given the view its room, the dialog grows by what the columns lack, as far as the screen allows.
class TReadableColumns : public QObject {
public:
  explicit TReadableColumns(QFileDialog& dialog) : QObject(&dialog), FDialog(dialog) {
    FTree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
    if (!FTree) return;
    QHeaderView* header = FTree->header();
    const QFontMetrics metrics(FTree->font());
    const QLocale locale = QLocale::system();
    QStringList dates;
    for (int month = 1; month <= 12; ++month)
      dates << locale.toString(QDateTime(QDate(2024, month, 28), QTime(23, 58, 58)), QLocale::ShortFormat);
    // Size, type, date: the widest text each can show, or near it.
    const QStringList texts[] = {
        {locale.formattedDataSize((Q_INT64_C(1023) << 30) + (Q_INT64_C(1013) << 20))},
        {QStringLiteral("QV3 data file"), QStringLiteral("Folder")},
        dates,
    };
    // The item's margins and the room of the sort indicator.
    const int padding = 4 * (FTree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, FTree) + 1) +
                        metrics.horizontalAdvance(QStringLiteral("MM"));
    for (int column = 1; column <= 3 && column < header->count(); ++column) {
      int width = header->sectionSizeHint(column);
      for (const QString& text : texts[column - 1]) width = std::max(width, metrics.horizontalAdvance(text) + padding);
      header->resizeSection(column, width);
    }
    dialog.installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &FDialog || event->type() != QEvent::Show) return false;
    FDialog.removeEventFilter(this);
    const QHeaderView* header = FTree->header();
    int columns = 0;
    for (int column = 0; column < header->count(); ++column)
      if (!header->isSectionHidden(column)) columns += header->sectionSize(column);
    const int lacking = columns - FTree->viewport()->width();
    if (lacking <= 0) return false;
    // Resized only: the dialog's own handling of the event, which comes next, centres it over the window.
    int width = FDialog.width() + lacking;
    if (const QScreen* screen = FDialog.screen()) width = std::min(width, screen->availableGeometry().width());
    FDialog.resize(width, FDialog.height());
    return false;
  }

private:
  QFileDialog& FDialog;
  QTreeView* FTree = nullptr;
};

// FileOpenDialog1: several files at a time, of one file type; it opens in the folder of the last batch. It demands
// no chosen file to exist: a typed name of a missing file reaches the batch, which reports that it cannot update
// it. Qt's own dialog is told so through AnyFile (ExistingFiles refuses missing names), with its views put back to
// selecting several files; a platform dialog cannot be told both, so it is never used.
class TQtFileChooser : public qv3::TFileChooser {
public:
  explicit TQtFileChooser(QWidget* parent) {
    KeepToolkitSettingsOffTheDisk(); // before the dialog reads them
    FDialog = std::make_unique<QFileDialog>(parent);
    FDialog->setObjectName(QStringLiteral("FileOpenDialog1"));
    FDialog->setOption(QFileDialog::DontUseNativeDialog);
    FDialog->setAcceptMode(QFileDialog::AcceptOpen);
    FDialog->setFileMode(QFileDialog::AnyFile);
    for (const char* view : {"listView", "treeView"})
      if (auto* items = FDialog->findChild<QAbstractItemView*>(QLatin1String(view)))
        items->setSelectionMode(QAbstractItemView::ExtendedSelection);
    const QString filter = QStringLiteral("Qelvarion3 Files (*.QV3)");
    FDialog->setNameFilter(filter);
    FDialog->selectNameFilter(filter);
    FDialog->setDefaultSuffix(QStringLiteral("QV3"));
    new TReadableColumns(*FDialog); // owned by the dialog
  }

  bool Execute() override {
    const QString last = UserSettings().value(LastFolderKey).toString();
    if (!last.isEmpty() && QDir(last).exists()) FDialog->setDirectory(last);
    ClearChoice();
    FFiles.clear();
    if (FDialog->exec() != QDialog::Accepted) return false;
    // The file-name box's completion list would stay on the screen while the batch runs.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    const QStringList chosen = ChosenFiles();
    for (const QString& file : chosen) FFiles.push_back(PathOf(file));
    if (!chosen.isEmpty()) {
      QSettings settings = UserSettings();
      settings.setValue(LastFolderKey, QFileInfo(chosen.first()).absolutePath());
    }
    return true;
  }

  std::vector<std::filesystem::path> Files() const override { return FFiles; }

private:
  // Each batch starts with nothing chosen: the dialog keeps the last batch's names in its file-name box, and its
  // files selected in the list, where Return would take them again.
  void ClearChoice() {
    for (const char* view : {"listView", "treeView"})
      if (auto* items = FDialog->findChild<QAbstractItemView*>(QLatin1String(view)))
        if (items->selectionModel()) items->selectionModel()->clearSelection();
    if (auto* box = FDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) box->clear();
  }

  // What the user confirmed: the names in the file-name box, in their order, where the names of files picked in the
  // list land too. The dialog's own list of selected files would leave out a typed name of a missing file as soon
  // as another typed name matches a file in the list. An empty box: the files selected in the list.
  QStringList ChosenFiles() const {
    const auto* box = FDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const QString text = box ? box->text().trimmed() : QString();
    if (text.isEmpty()) return FDialog->selectedFiles();
    QStringList names;
    if (text.contains(QLatin1Char('"'))) {
      // "a" "b": every second piece between quotation marks is a name.
      const QStringList pieces = text.split(QLatin1Char('"'));
      for (qsizetype i = 1; i < pieces.size(); i += 2)
        if (!pieces[i].isEmpty()) names << pieces[i];
    } else {
      names << text;
    }
    const QDir folder = FDialog->directory();
    QStringList files;
    for (QString name : names) {
      // A name without any extension gets the default one, as the dialog gives it.
      if (!QFileInfo(name).fileName().contains(QLatin1Char('.')) && !QFileInfo(folder, name).isDir())
        name += QLatin1Char('.') + FDialog->defaultSuffix();
      files << QDir::cleanPath(folder.absoluteFilePath(name));
    }
    return files;
  }

  // Parented to the window so that it opens over it; the chooser still decides when it goes.
  std::unique_ptr<QFileDialog> FDialog;
  std::vector<std::filesystem::path> FFiles;
};

// While a batch runs: the busy cursor. The batch does not return to the event loop, so clicks and keys that
// arrive meanwhile wait in the queues; when it ends they are read and thrown away, so that a click on Update
// during a long batch does not open the dialog afterwards, nor a key land in the memo. Drops are refused alike.
class TBusyBatch : public QObject {
public:
  TBusyBatch() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyBatch() override {
    qApp->installEventFilter(this);
    // Window-system input comes in through the platform's queue first, then as Qt events: two rounds take both.
    for (int round = 0; round < 2; ++round) QCoreApplication::processEvents();
    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
  }
  TBusyBatch(const TBusyBatch&) = delete;
  TBusyBatch& operator=(const TBusyBatch&) = delete;

protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      return true;
    default:
      return false;
    }
  }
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
    : QWidget(parent), mmStatus(new QPlainTextEdit(this)), btnUpdate(new QPushButton(this)) {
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
std::vector<std::filesystem::path> LocalFiles(const QList<QUrl>& urls) {
  std::vector<std::filesystem::path> files;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) files.push_back(PathOf(QDir::toNativeSeparators(url.toLocalFile())));
  return files;
}

} // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls() && !LocalFiles(event->mimeData()->urls()).empty()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  std::vector<std::filesystem::path> files = LocalFiles(event->mimeData()->urls());
  if (files.empty()) return;
  event->acceptProposedAction();
  // The batch runs once the drop is over, so that the program the files came from is not kept waiting for it.
  QMetaObject::invokeMethod(
      this, [this, files = std::move(files)] { RunDroppedFiles(files); }, Qt::QueuedConnection);
}

void TMainForm::btnUpdateClick() {
  // Qt cannot carry an exception through its event dispatch: this is where the batch's errors must stop.
  try {
    if (!FileOpenDialog1->Execute()) return;
    RunBatch(FileOpenDialog1->Files(), qv3::TFolders::NotWalked);
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
}

void TMainForm::RunDroppedFiles(const std::vector<std::filesystem::path>& files) {
  // The dialog opens next where the drop came from, as after a batch chosen in it.
  const QFileInfo first(QString::fromStdString(plat::PathToUtf8(files.front())));
  UserSettings().setValue(LastFolderKey, first.isDir() ? first.absoluteFilePath() : first.absolutePath());
  try {
    RunBatch(files, qv3::TFolders::Walked);
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
}

void TMainForm::RunBatch(const std::vector<std::filesystem::path>& files, qv3::TFolders folders) {
  // Ends before the error box opens: the box takes no click that was meant for the window.
  const TBusyBatch busy;
  // The dialog has just closed, or a drop just ended: the whole window is painted now, memo and button, over what
  // they left. The batch does not return to the event loop, where that would happen, until it ends.
  repaint();
  qv3::TUpdateBatch(*FStatusLines).Run(files, folders);
}

void TMainForm::ShowError(const char* message) {
  QMessageBox::critical(this, QString::fromUtf8(layout::ProgramName), QString::fromUtf8(message));
}
