// The window over the batch. Every batch here starts with a click on the real Update button; the file dialog is
// replaced by a chooser that hands over a prepared list, except where the dialog itself is under test.
#include "app/qt/MainF.h"

#include "dataset/QVClientDataSetU.h"
#include "dataset/QVHeaderU.h"
#include "platform/runtime/Errors.h"

#include "DataFiles.h"
#include "FakeChooser.h"
#include "TempDir.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the dialog answers; the test keeps it, the window owns the chooser that reads it.
using qv3test::TChoice;
using qv3test::TFakeChooser;

// A shown window whose dialog answers with Choice.
struct TWindow {
  TChoice Choice;
  TMainForm Form;
  QPlainTextEdit* Memo = nullptr;
  QPushButton* Button = nullptr;

  explicit TWindow(bool replaceDialog = true) {
    if (replaceDialog) Form.SetFileChooser(std::make_unique<TFakeChooser>(Choice));
    Memo = Form.findChild<QPlainTextEdit*>(QStringLiteral("mmStatus"));
    Button = Form.findChild<QPushButton*>(QStringLiteral("btnUpdate"));
    Form.show();
  }
  bool Ready() { return Memo && Button && QTest::qWaitForWindowExposed(&Form); }
  void Click() { QTest::mouseClick(Button, Qt::LeftButton); }
  void RunBatch(std::vector<std::string> files) {
    Choice.Files = std::move(files);
    Click();
  }
};

// While it lives, the first modal window to open is handed to inspect, which must close it. A box that never
// opens lets the click return, so the test fails on what inspect did not see instead of blocking.
class TModalWatch {
public:
  explicit TModalWatch(std::function<void(QWidget*)> inspect) : FInspect(std::move(inspect)) {
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        FTimer.stop();
        FInspect(modal);
      }
    });
    FTimer.start(0);
  }

private:
  std::function<void(QWidget*)> FInspect;
  QTimer FTimer;
};

std::string Utf8(const QString& text) { return text.toStdString(); }

// "{dir}" stands for the test's folder in the expected texts of the tables.
QString Expand(QString text, const fs::path& dir) {
  return text.replace(QStringLiteral("{dir}"), QString::fromStdString(plat::PathToUtf8(dir)));
}

QString ExpandLines(const QStringList& lines, const fs::path& dir) {
  QStringList expanded;
  for (const QString& line : lines) expanded << Expand(line, dir);
  return expanded.join(QLatin1Char('\n'));
}

// A data file as the compressed save writes it: one zlib stream of the packet.
void WriteCompressedDataFile(const fs::path& path) {
  qv3test::WriteDataFile(path, {});
  qv3::TQVClientDataSet dataset;
  std::int32_t version = 0;
  if (!dataset.LoadFromFileEx(path, version, false, 0)) throw std::runtime_error("no data file to compress");
  dataset.SaveToFileEx(path, version, true);
}

// Makes the files of entries "name:kind" in dir and returns their full paths, in order. Kinds: old (a header below
// the update threshold), current, noheader, text (not a data packet), compressed (as the compressed save writes
// it), folder, missing (nothing made).
std::vector<std::string> MakeFiles(const fs::path& dir, const QStringList& entries) {
  std::vector<std::string> paths;
  for (const QString& options : entries) {
    const QString name = options.section(QLatin1Char(':'), 0, 0);
    const QString kind = options.section(QLatin1Char(':'), 1);
    const fs::path path = dir / plat::Utf8ToPath(Utf8(name));
    if (kind == QLatin1String("old"))
      qv3test::WriteDataFile(path, {.Version = 3530});
    else if (kind == QLatin1String("current"))
      qv3test::WriteDataFile(path, {.Version = qv3::CurrentDatasetVersionNo});
    else if (kind == QLatin1String("noheader"))
      qv3test::WriteDataFile(path, {.Version = std::nullopt});
    else if (kind == QLatin1String("text"))
      std::ofstream(path) << "Pump list, checked on Monday\n";
    else if (kind == QLatin1String("folder"))
      fs::create_directory(path);
    else if (kind == QLatin1String("compressed"))
      WriteCompressedDataFile(path);
    else if (kind != QLatin1String("missing"))
      throw std::invalid_argument("unknown kind " + Utf8(kind));
    paths.push_back(plat::PathToUtf8(path));
  }
  return paths;
}

// Every name in dir with its bytes; a folder shows as a marker.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string content = "<folder>";
    if (!entry.is_directory()) {
      std::ifstream in(entry.path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    entries[plat::PathToUtf8(entry.path().filename())] = content;
  }
  return entries;
}

// The names that after holds and before did not; fails the comparison with a marker when an old entry changed.
QStringList NewEntries(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after) {
  QStringList added;
  for (const auto& [name, content] : before) {
    const auto it = after.find(name);
    if (it == after.end() || it->second != content) added << QStringLiteral("changed or gone: ") + name.c_str();
  }
  for (const auto& [name, content] : after)
    if (!before.count(name)) added << QString::fromStdString(name);
  added.sort();
  return added;
}

QStringList Sorted(QStringList list) {
  list.sort();
  return list;
}

// True when file is a data file with a valid header, as the batch's outputs must be.
bool IsDataFile(const fs::path& file) {
  qv3::TQVClientDataSet dataset;
  std::int32_t version = 0;
  return dataset.LoadFromFileEx(file, version, false, 0);
}

} // namespace

class TMainFormTest : public QObject {
  Q_OBJECT

public:
  // The desktop's own dialog could open where no test can reach it. The user's settings go to a folder of the
  // test's own.
  static void initMain() {
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    qputenv("XDG_CONFIG_HOME", ConfigHome().path().toLocal8Bit());
    qputenv("HOME", Home().path().toLocal8Bit());
  }
  static const QTemporaryDir& ConfigHome() {
    static const QTemporaryDir home;
    return home;
  }
  static const QTemporaryDir& Home() {
    static const QTemporaryDir home;
    return home;
  }

private slots:
  void batchWritesOneLinePerFile_data();
  void batchWritesOneLinePerFile();
  void cancelLeavesMemoAndFolderAlone();
  void errorEndsBatchAndWindowTakesTheNext_data();
  void errorEndsBatchAndWindowTakesTheNext();
  void linesFollowTypedText_data();
  void linesFollowTypedText();
  void keyboardReachesTheButton();
  void anchorsKeepTheMargins_data();
  void anchorsKeepTheMargins();
  void windowSettings();
  void fileDialogSettings();
  void realDialogHandsOverFullPathsInItsOrder();
  void realDialogPassesTypedNamesOfMissingFiles_data();
  void realDialogPassesTypedNamesOfMissingFiles();
  void realDialogTakesSeveralFilesPickedInItsList();
  void dialogOpensInTheFolderOfTheLastBatch();
  void dialogOpensWithAnEmptyNameBox_data();
  void dialogOpensWithAnEmptyNameBox();
  void dialogShowsItsColumnsWhole();
  void toolkitKeepsNoSettings_data();
  void toolkitKeepsNoSettings();
  void linesAreOnScreenWhileTheBatchRuns();
  void windowIsPaintedWholeBeforeTheFirstFile();
  void inputDuringTheBatchIsDropped();
  void droppedFilesRunTheBatch_data();
  void droppedFilesRunTheBatch();
};

void TMainFormTest::batchWritesOneLinePerFile_data() {
  QTest::addColumn<QStringList>("files");
  QTest::addColumn<QStringList>("lines");
  QTest::addColumn<QStringList>("outputs");

  QTest::newRow("two files, in the dialog's order")
      << QStringList{"Valve.QV3:old", "Pump.QV3:old"}
      << QStringList{R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")",
                     R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"}
      << QStringList{"Valve-1.qv3", "Pump-1.qv3"};
  QTest::newRow("current version written all the same")
      << QStringList{"Pump.QV3:current"} << QStringList{R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"}
      << QStringList{"Pump-1.qv3"};
  QTest::newRow("same file twice in one batch") << QStringList{"Pump.QV3:old", "Pump.QV3:old"}
                                                << QStringList{R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")",
                                                               R"("{dir}/Pump.QV3" updated to "{dir}/Pump-2.qv3")"}
                                                << QStringList{"Pump-1.qv3", "Pump-2.qv3"};
  QTest::newRow("missing file, then the next")
      << QStringList{"Gone.QV3:missing", "Pump.QV3:old"}
      << QStringList{R"(Unable to update "{dir}/Gone.QV3")", R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"}
      << QStringList{"Pump-1.qv3"};
  QTest::newRow("file without header, then the next")
      << QStringList{"Bare.QV3:noheader", "Pump.QV3:old"}
      << QStringList{R"(Unable to update "{dir}/Bare.QV3")", R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"}
      << QStringList{"Pump-1.qv3"};
  QTest::newRow("name outside ASCII") << QStringList{QStringLiteral(u"Pumpe \u00C4\u03C9\u6F22.QV3:old")}
                                      << QStringList{QStringLiteral(
                                             u"\"{dir}/Pumpe \u00C4\u03C9\u6F22.QV3\" updated to "
                                             u"\"{dir}/Pumpe \u00C4\u03C9\u6F22-1.qv3\"")}
                                      << QStringList{QStringLiteral(u"Pumpe \u00C4\u03C9\u6F22-1.qv3")};
  QTest::newRow("empty list confirmed") << QStringList{} << QStringList{} << QStringList{};
  QTest::newRow("a folder named in the dialog is a name like any other, not walked")
      << QStringList{"Pump.QV3:old", "Sub.QV3:folder", "Sub.QV3/In.QV3:old"}
      << QStringList{R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")", R"(Unable to update "{dir}/Sub.QV3")",
                     R"("{dir}/Sub.QV3/In.QV3" updated to "{dir}/Sub.QV3/In-1.qv3")"}
      << QStringList{"Pump-1.qv3"}; // the folder's own output is named in its line
}

void TMainFormTest::batchWritesOneLinePerFile() {
  QFETCH(QStringList, files);
  QFETCH(QStringList, lines);
  QFETCH(QStringList, outputs);
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const std::vector<std::string> paths = MakeFiles(dir, files);
  const auto before = Snapshot(dir);
  TWindow window;
  QVERIFY(window.Ready());

  window.RunBatch(paths);

  QCOMPARE(window.Choice.Executions, 1);
  QCOMPARE(window.Memo->toPlainText(), ExpandLines(lines, dir));
  QCOMPARE(NewEntries(before, Snapshot(dir)), Sorted(outputs));
  for (const QString& output : outputs) QVERIFY2(IsDataFile(dir / Utf8(output)), qPrintable(output));
}

void TMainFormTest::cancelLeavesMemoAndFolderAlone() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const std::vector<std::string> paths = MakeFiles(dir, {"Pump.QV3:old", "Valve.QV3:old"});
  TWindow window;
  QVERIFY(window.Ready());
  window.RunBatch({paths[0]});
  const QString memo = window.Memo->toPlainText();
  const auto before = Snapshot(dir);

  window.Choice.Confirmed = false;
  window.RunBatch({paths[1]});

  QCOMPARE(window.Choice.Executions, 2);
  QCOMPARE(window.Memo->toPlainText(), memo);
  QCOMPARE(NewEntries(before, Snapshot(dir)), QStringList{});
}

void TMainFormTest::errorEndsBatchAndWindowTakesTheNext_data() {
  QTest::addColumn<QStringList>("files");   // the batch; its second file fails
  QTest::addColumn<QStringList>("present"); // made beside them, not chosen
  QTest::addColumn<QString>("named");       // what the error box must name
  QTest::addColumn<QString>("firstLine");
  QTest::addColumn<QString>("firstOutput");
  QTest::addColumn<QString>("thirdLine"); // the third file, in a batch of its own afterwards
  QTest::addColumn<QString>("thirdOutput");

  QTest::newRow("second file not a data packet")
      << QStringList{"Pump.QV3:old", "Notes.QV3:text", "Valve.QV3:old"} << QStringList{}
      << QStringLiteral("{dir}/Notes.QV3") << QStringLiteral(R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")")
      << QStringLiteral("Pump-1.qv3") << QStringLiteral(R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")")
      << QStringLiteral("Valve-1.qv3");
  // The window reads files plainly; the error says why a compressed one cannot be read.
  QTest::newRow("second file compressed")
      << QStringList{"Pump.QV3:old", "Packed.QV3:compressed", "Valve.QV3:old"} << QStringList{}
      << QStringLiteral(R"({dir}/Packed.QV3" is a compressed data file (a zlib stream))")
      << QStringLiteral(R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")") << QStringLiteral("Pump-1.qv3")
      << QStringLiteral(R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")") << QStringLiteral("Valve-1.qv3");
  // A folder is no file, so the name counts as free; the save into it must fail instead of replacing it.
  QTest::newRow("folder under the second output's name")
      << QStringList{"Pump.QV3:old", "Valve.QV3:old", "Tank.QV3:old"} << QStringList{"Valve-1.qv3:folder"}
      << QStringLiteral("{dir}/Valve-1.qv3") << QStringLiteral(R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")")
      << QStringLiteral("Pump-1.qv3") << QStringLiteral(R"("{dir}/Tank.QV3" updated to "{dir}/Tank-1.qv3")")
      << QStringLiteral("Tank-1.qv3");
}

void TMainFormTest::errorEndsBatchAndWindowTakesTheNext() {
  QFETCH(QStringList, files);
  QFETCH(QStringList, present);
  QFETCH(QString, named);
  QFETCH(QString, firstLine);
  QFETCH(QString, firstOutput);
  QFETCH(QString, thirdLine);
  QFETCH(QString, thirdOutput);
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const std::vector<std::string> paths = MakeFiles(dir, files);
  MakeFiles(dir, present);
  const auto before = Snapshot(dir);
  TWindow window;
  QVERIFY(window.Ready());

  bool boxSeen = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString text;
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      if (!box) {
        modal->close();
        return;
      }
      boxSeen = true;
      icon = box->icon();
      text = box->text();
      box->button(QMessageBox::Ok)->click();
    });
    window.RunBatch(paths);
  }

  QVERIFY(boxSeen);
  QCOMPARE(icon, QMessageBox::Critical);
  QVERIFY2(text.contains(Expand(named, dir)), qPrintable(text));
  QCOMPARE(window.Memo->toPlainText(), Expand(firstLine, dir));
  QCOMPARE(NewEntries(before, Snapshot(dir)), QStringList{firstOutput});
  QVERIFY(window.Form.isVisible());

  window.RunBatch({paths[2]});

  QCOMPARE(window.Memo->toPlainText(), Expand(firstLine, dir) + QLatin1Char('\n') + Expand(thirdLine, dir));
  QCOMPARE(NewEntries(before, Snapshot(dir)), Sorted({firstOutput, thirdOutput}));
}

void TMainFormTest::linesFollowTypedText_data() {
  QTest::addColumn<QString>("typed"); // \n: the Return key
  QTest::addColumn<bool>("caretToStart");
  QTest::addColumn<QString>("expected");

  QTest::newRow("one typed line") << QStringLiteral("Checked by Ann") << false
                                  << QStringLiteral("Checked by Ann\n{first}\n{second}");
  QTest::newRow("caret moved back to the start")
      << QStringLiteral("Checked by Ann") << true << QStringLiteral("Checked by Ann\n{first}\n{second}");
  // The empty last line takes the status line, as no blank line was asked for.
  QTest::newRow("typed text ends with a line break")
      << QStringLiteral("Checked\nby Ann\n") << false << QStringLiteral("Checked\nby Ann\n{first}\n{second}");
}

void TMainFormTest::linesFollowTypedText() {
  QFETCH(QString, typed);
  QFETCH(bool, caretToStart);
  QFETCH(QString, expected);
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const std::vector<std::string> paths = MakeFiles(dir, {"Pump.QV3:old", "Gone.QV3:missing"});
  TWindow window;
  QVERIFY(window.Ready());
  window.Memo->setFocus();
  const QStringList typedLines = typed.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < typedLines.size(); ++i) {
    if (i > 0) QTest::keyClick(window.Memo, Qt::Key_Return);
    QTest::keyClicks(window.Memo, typedLines[i]);
  }
  if (caretToStart) QTest::keyClick(window.Memo, Qt::Key_Home, Qt::ControlModifier);

  window.RunBatch({paths[0]});
  window.RunBatch({paths[1]});

  expected.replace(QStringLiteral("{first}"), QStringLiteral(R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"));
  expected.replace(QStringLiteral("{second}"), QStringLiteral(R"(Unable to update "{dir}/Gone.QV3")"));
  QCOMPARE(window.Memo->toPlainText(), Expand(expected, dir));
}

void TMainFormTest::keyboardReachesTheButton() {
  TWindow window;
  QVERIFY(window.Ready());
  window.Form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window.Form));
  window.Choice.Confirmed = false;

  window.Memo->setFocus();
  QTest::keyClick(window.Memo, Qt::Key_Tab);
  QCOMPARE(QApplication::focusWidget(), window.Button);
  QTest::keyClick(window.Button, Qt::Key_Space);
  QCOMPARE(window.Choice.Executions, 1);

  // The access key animates a click that completes on a timer; its press shows that Alt+U reached the button.
  window.Memo->setFocus();
  QSignalSpy pressed(window.Button, &QAbstractButton::pressed);
  QTest::keyClick(window.Memo, Qt::Key_U, Qt::AltModifier);
  QCOMPARE(pressed.count(), 1);
  QCOMPARE(window.Memo->toPlainText(), QString());
}

void TMainFormTest::anchorsKeepTheMargins_data() {
  QTest::addColumn<QSize>("growth");
  QTest::newRow("as designed") << QSize(0, 0);
  QTest::newRow("larger") << QSize(100, 50);
  QTest::newRow("smaller") << QSize(-120, -70);
}

void TMainFormTest::anchorsKeepTheMargins() {
  QFETCH(QSize, growth);
  TWindow window;
  QVERIFY(window.Ready());
  QCOMPARE(window.Form.size(), QSize(628, 442));

  window.Form.resize(window.Form.size() + growth);

  QCOMPARE(window.Form.size(), QSize(628, 442) + growth);
  QCOMPARE(window.Memo->geometry(), QRect(8, 16, 612 + growth.width(), 387 + growth.height()));
  QCOMPARE(window.Button->geometry(), QRect(545 + growth.width(), 409 + growth.height(), 75, 25));
}

void TMainFormTest::windowSettings() {
  TWindow window;
  QVERIFY(window.Ready());
  const TMainForm& form = window.Form;

  QCOMPARE(form.windowTitle(), QStringLiteral("Update QV3 File(s) - 28th August, 2024"));
  QCOMPARE(form.geometry().center(), form.screen()->availableGeometry().center());
  const Qt::WindowFlags frame = Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint;
  QCOMPARE(form.windowFlags() & (Qt::WindowType_Mask | frame), Qt::Window | frame);
  QVERIFY(form.minimumSize() != form.maximumSize());
  QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
  QCOMPARE(form.font().family(), QStringLiteral("Segoe UI"));
  QCOMPARE(form.font().pixelSize(), 12);
  // The application icon, in the sizes of the icon theme.
  for (const int size : {16, 32, 48, 256})
    QVERIFY2(form.windowIcon().availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
  QVERIFY(!form.font().bold() && !form.font().italic() && !form.font().underline() && !form.font().strikeOut());
  for (const QWidget* control : {static_cast<QWidget*>(window.Memo), static_cast<QWidget*>(window.Button)}) {
    QCOMPARE(control->font().family(), form.font().family());
    QCOMPARE(control->font().pixelSize(), form.font().pixelSize());
  }
  // Nothing else inside the window: no menu, toolbar or status bar.
  QList<QWidget*> controls;
  for (QWidget* child : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!child->isWindow()) controls << child;
  QCOMPARE(controls, (QList<QWidget*>{window.Memo, window.Button}));

  QCOMPARE(window.Memo->toPlainText(), QString());
  QVERIFY(!window.Memo->isReadOnly());
  QCOMPARE(window.Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  QCOMPARE(window.Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QCOMPARE(window.Memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  QCOMPARE(window.Memo->maximumBlockCount(), 0);

  QCOMPARE(window.Button->text(), QStringLiteral("&Update..."));
  QVERIFY(!window.Button->isDefault());
  QVERIFY(!window.Button->autoDefault());
}

void TMainFormTest::fileDialogSettings() {
  TMainForm form;
  const auto* dialog = form.findChild<QFileDialog*>(QStringLiteral("FileOpenDialog1"));
  QVERIFY(dialog);

  // Qt's own dialog, which takes several names and demands none of them to exist.
  QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
  QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
  for (const char* name : {"listView", "treeView"}) {
    const auto* view = dialog->findChild<QAbstractItemView*>(QLatin1String(name));
    QVERIFY2(view, name);
    QCOMPARE(view->selectionMode(), QAbstractItemView::ExtendedSelection);
  }
  QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptOpen);
  QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Qelvarion3 Files (*.QV3)")});
  QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("Qelvarion3 Files (*.QV3)"));
  QCOMPARE(dialog->defaultSuffix(), QStringLiteral("QV3"));
  QVERIFY(!dialog->isVisible());
}

void TMainFormTest::realDialogHandsOverFullPathsInItsOrder() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  MakeFiles(dir, {"Pump.QV3:old", "Valve.QV3:old"});
  TWindow window(false);
  QVERIFY(window.Ready());

  bool dialogSeen = false;
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) {
        modal->close();
        return;
      }
      dialogSeen = true;
      dialog->setDirectory(QString::fromStdString(plat::PathToUtf8(dir)));
      dialog->selectFile(QStringLiteral(R"("Valve.QV3" "Pump.QV3")"));
      static_cast<QDialog*>(dialog)->accept(); // protected in QFileDialog
    });
    window.Click();
  }

  QVERIFY(dialogSeen);
  QCOMPARE(window.Memo->toPlainText(), Expand(QStringLiteral(R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")"
                                                             "\n"
                                                             R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"),
                                              dir));
}

void TMainFormTest::realDialogPassesTypedNamesOfMissingFiles_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QStringList>("lines");

  QTest::newRow("a missing file") << QStringLiteral("Gone.QV3") << QStringList{R"(Unable to update "{dir}/Gone.QV3")"};
  QTest::newRow("a missing file, then a data file")
      << QStringLiteral(R"("Gone.QV3" "Pump.QV3")")
      << QStringList{R"(Unable to update "{dir}/Gone.QV3")", R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"};
  QTest::newRow("a missing file named without extension")
      << QStringLiteral("Gone") << QStringList{R"(Unable to update "{dir}/Gone.QV3")"};
}

// A name put into the dialog's file-name box and confirmed with Return reaches the batch whether a file has it or
// not, in the order given; no other window opens on the way.
void TMainFormTest::realDialogPassesTypedNamesOfMissingFiles() {
  QFETCH(QString, typed);
  QFETCH(QStringList, lines);
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  MakeFiles(dir, {"Pump.QV3:old"});
  TWindow window(false);
  QVERIFY(window.Ready());

  bool dialogSeen = false;
  QStringList others; // any other modal window, and what it said
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) {
        others << modal->metaObject()->className();
        modal->close();
        return;
      }
      dialogSeen = true;
      dialog->setDirectory(QString::fromStdString(plat::PathToUtf8(dir)));
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      QVERIFY(name);
      // Where a user types: the box has the focus, so that the dialog does not replace its text by the files it
      // finds selected in its list.
      dialog->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(dialog));
      name->setFocus();
      QTRY_VERIFY(name->hasFocus());
      // Set as a paste would: typed key by key, the names would meet the box's completion list, which is Qt's.
      name->setText(typed);
      // A dialog that refuses the name opens a box over itself, whose loop runs inside the key press: closed here.
      QTimer boxes;
      QObject::connect(&boxes, &QTimer::timeout, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || box == dialog) return;
        const auto* message = qobject_cast<QMessageBox*>(box);
        others << QStringLiteral("%1: %2").arg(box->metaObject()->className(), message ? message->text() : QString());
        box->close();
      });
      boxes.start(20);
      QTest::keyClick(name, Qt::Key_Return);
      boxes.stop();
      if (dialog->isVisible()) {
        others << QStringLiteral("the dialog stayed open");
        dialog->reject();
      }
    });
    window.Click();
  }

  QVERIFY(dialogSeen);
  QCOMPARE(others, QStringList{});
  QCOMPARE(window.Memo->toPlainText(), ExpandLines(lines, dir));
}

void TMainFormTest::realDialogTakesSeveralFilesPickedInItsList() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  MakeFiles(dir, {"Pump.QV3:old", "Valve.QV3:old", "Tank.QV3:old"});
  TWindow window(false);
  QVERIFY(window.Ready());

  bool picked = false;
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) {
        modal->close();
        return;
      }
      dialog->setDirectory(QString::fromStdString(plat::PathToUtf8(dir)));
      auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
      QVERIFY(list);
      // The folder is listed in the background.
      QTRY_COMPARE(list->model()->rowCount(list->rootIndex()), 3);
      const QModelIndex root = list->rootIndex();
      for (int row = 0; row < 3; ++row) {
        const QModelIndex item = list->model()->index(row, 0, root);
        if (item.data().toString() != QLatin1String("Tank.QV3"))
          list->selectionModel()->select(item, QItemSelectionModel::Select | QItemSelectionModel::Rows);
      }
      picked = true;
      static_cast<QDialog*>(dialog)->accept(); // protected in QFileDialog
    });
    window.Click();
  }

  QVERIFY(picked);
  QCOMPARE(Sorted(window.Memo->toPlainText().split(QLatin1Char('\n'))),
           Sorted({Expand(QStringLiteral(R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"), dir),
                   Expand(QStringLiteral(R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")"), dir)}));
}

namespace {

// Picks names in folder in the real dialog of the window's next batch; returns the folder the dialog opened in.
QString ChooseInRealDialog(TWindow& window, const fs::path& folder, const QString& names) {
  QString openedIn;
  TModalWatch watch([&](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) {
      modal->close();
      return;
    }
    openedIn = dialog->directory().absolutePath();
    dialog->setDirectory(QString::fromStdString(plat::PathToUtf8(folder)));
    dialog->selectFile(names);
    static_cast<QDialog*>(dialog)->accept(); // protected in QFileDialog
  });
  window.Click();
  return openedIn;
}

} // namespace

void TMainFormTest::dialogOpensInTheFolderOfTheLastBatch() {
  qv3test::TTempDir first;
  qv3test::TTempDir second;
  const fs::path firstDir = fs::canonical(first.Path());
  const fs::path secondDir = fs::canonical(second.Path());
  MakeFiles(firstDir, {"Pump.QV3:old"});
  MakeFiles(secondDir, {"Valve.QV3:old"});
  const QString settingsFile = ConfigHome().path() + QStringLiteral("/DidareVO3Ziv353/DidareVO3Ziv353.conf");
  QFile::remove(settingsFile);
  {
    TWindow window(false);
    QVERIFY(window.Ready());
    ChooseInRealDialog(window, firstDir, QStringLiteral("\"Pump.QV3\""));
    QVERIFY(window.Memo->toPlainText().contains(QStringLiteral("Pump-1.qv3")));
  }
  // A later run of the program, as a new window reads it from the user's settings, in the usual place.
  QVERIFY2(QFileInfo::exists(settingsFile), qPrintable(settingsFile));
  {
    TWindow window(false);
    QVERIFY(window.Ready());
    QCOMPARE(ChooseInRealDialog(window, secondDir, QStringLiteral("\"Valve.QV3\"")),
             QString::fromStdString(plat::PathToUtf8(firstDir)));
  }
  {
    TWindow window(false);
    QVERIFY(window.Ready());
    QCOMPARE(ChooseInRealDialog(window, secondDir, QStringLiteral("\"Valve.QV3\"")),
             QString::fromStdString(plat::PathToUtf8(secondDir)));
  }
}

void TMainFormTest::dialogOpensWithAnEmptyNameBox_data() {
  QTest::addColumn<bool>("typed");
  QTest::newRow("names typed in the box") << true;
  QTest::newRow("files picked in the list") << false;
}

// The next batch of the same window starts with nothing chosen, in the folder of the last one: Return there does
// not run the last batch again.
void TMainFormTest::dialogOpensWithAnEmptyNameBox() {
  QFETCH(bool, typed);
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const QString folder = QString::fromStdString(plat::PathToUtf8(dir));
  MakeFiles(dir, {"Pump.QV3:old", "Valve.QV3:old"});
  TWindow window(false);
  QVERIFY(window.Ready());

  bool first = false;
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) {
        modal->close();
        return;
      }
      const auto close = qScopeGuard([dialog] {
        if (dialog->isVisible()) dialog->reject(); // also when a check fails
      });
      dialog->setDirectory(folder);
      auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"));
      QVERIFY(list);
      QTRY_COMPARE(list->model()->rowCount(list->rootIndex()), 2); // listed in the background
      if (typed) {
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("\"Pump.QV3\" \"Valve.QV3\""));
      } else {
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < 2; ++row)
          list->selectionModel()->select(list->model()->index(row, 0, root),
                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
      }
      first = true;
      static_cast<QDialog*>(dialog)->accept(); // protected in QFileDialog
    });
    window.Click();
  }
  QVERIFY(first);
  const QString afterFirst = window.Memo->toPlainText();
  QVERIFY2(afterFirst.count(QStringLiteral(" updated to ")) == 2, qPrintable(afterFirst));

  bool second = false;
  QString box = QStringLiteral("(no box)");
  QString openedIn;
  qsizetype selected = -1;
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) {
        modal->close();
        return;
      }
      const auto close = qScopeGuard([dialog] {
        if (dialog->isVisible()) dialog->reject(); // also when a check fails
      });
      second = true;
      openedIn = dialog->directory().absolutePath();
      if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) box = name->text();
      if (auto* list = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView"))) {
        QTRY_VERIFY(list->model()->rowCount(list->rootIndex()) > 0);
        selected = list->selectionModel()->selectedRows().size();
      }
      // What a user does who takes the dialog for the last one: Return at once.
      QWidget* focus = dialog->focusWidget();
      QTest::keyClick(focus ? focus : dialog, Qt::Key_Return);
    });
    window.Click();
  }
  QVERIFY(second);
  QCOMPARE(openedIn, folder);
  QCOMPARE(box, QString());
  QCOMPARE(selected, qsizetype(0));
  QCOMPARE(window.Memo->toPlainText(), afterFirst);
  QVERIFY(!fs::exists(dir / "Pump-2.qv3"));
}

// The detail view of the dialog shows every column's text whole, the size of a big file and a date with wide
// digits among them, and the dialog fits on the screen.
void TMainFormTest::dialogShowsItsColumnsWhole() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  MakeFiles(dir, {"Pump.QV3:old", "Old pumps:folder"});
  {
    QFile big(QString::fromStdString(plat::PathToUtf8(dir / "Big.QV3")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize(Q_INT64_C(1000) << 30)); // sparse: "1000.00 GiB" takes no room on the disk
    QVERIFY(big.setFileTime(QDateTime(QDate(2024, 12, 28), QTime(23, 58, 58)), QFileDevice::FileModificationTime));
  }
  TWindow window(false);
  QVERIFY(window.Ready());

  QStringList cut; // what the view does not show whole
  bool seen = false;
  {
    TModalWatch watch([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) {
        modal->close();
        return;
      }
      const auto close = qScopeGuard([dialog] { dialog->reject(); });
      dialog->setDirectory(QString::fromStdString(plat::PathToUtf8(dir)));
      auto* tree = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
      QVERIFY(tree);
      QTRY_COMPARE(tree->model()->rowCount(tree->rootIndex()), 3); // listed in the background
      // The sizes and dates are read in the background too.
      const auto bigSize = [tree] {
        const QModelIndex root = tree->rootIndex();
        for (int row = 0; row < tree->model()->rowCount(root); ++row)
          if (tree->model()->index(row, 0, root).data().toString() == QLatin1String("Big.QV3"))
            return tree->model()->index(row, 1, root).data().toString();
        return QString();
      };
      QTRY_VERIFY(!bigSize().isEmpty());
      seen = true;
      const QHeaderView* header = tree->header();
      for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) continue;
        const int needed = std::max(static_cast<const QAbstractItemView*>(tree)->sizeHintForColumn(column),
                                    header->sectionSizeHint(column));
        if (needed > header->sectionSize(column))
          cut << QStringLiteral("column %1 (%2): %3 wide, %4 needed")
                     .arg(column)
                     .arg(tree->model()->headerData(column, Qt::Horizontal).toString())
                     .arg(header->sectionSize(column))
                     .arg(needed);
      }
      if (header->length() > tree->viewport()->width())
        cut << QStringLiteral("the columns are %1 wide, the view %2")
                   .arg(header->length())
                   .arg(tree->viewport()->width());
      if (!dialog->screen()->availableGeometry().contains(dialog->frameGeometry()))
        cut << QStringLiteral("the dialog leaves the screen");
    });
    window.Click();
  }
  QVERIFY(seen);
  QCOMPARE(cut, QStringList{});
}

namespace {

// Every file below folder, by its path relative to folder, sorted.
QStringList FilesUnder(const QString& folder) {
  QStringList files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(plat::Utf8ToPath(Utf8(folder))))
    if (!entry.is_directory())
      files << QDir(folder).relativeFilePath(QString::fromStdString(plat::PathToUtf8(entry.path())));
  files.sort();
  return files;
}

void EmptyFolder(const QString& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(plat::Utf8ToPath(Utf8(folder))))
    fs::remove_all(entry.path());
}

} // namespace

void TMainFormTest::toolkitKeepsNoSettings_data() {
  QTest::addColumn<QByteArray>("qtFile"); // QtProject.conf before the run; empty: none
  QTest::newRow("no settings file of Qt's before") << QByteArray();
  QTest::newRow("one that another Qt program left") << QByteArray("[FileDialog]\nhistory=file:///srv\nviewMode=List\n");
}

// The folder of the last batch is the one setting the window keeps. Qt's file dialog keeps its own state, in
// QtProject.conf, when it is destroyed: after a batch through the real dialog and the window's end, the user's
// folders hold the window's settings file only, and a file of Qt's that was there is as it was.
void TMainFormTest::toolkitKeepsNoSettings() {
  QFETCH(QByteArray, qtFile);
  const QString config = ConfigHome().path();
  EmptyFolder(config);
  EmptyFolder(Home().path());
  const QString qtSettings = config + QStringLiteral("/QtProject.conf");
  if (!qtFile.isEmpty()) {
    QFile file(qtSettings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(qtFile), qtFile.size());
  }
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  MakeFiles(dir, {"Pump.QV3:old"});
  {
    TWindow window(false);
    QVERIFY(window.Ready());
    ChooseInRealDialog(window, dir, QStringLiteral("\"Pump.QV3\""));
    QVERIFY(window.Memo->toPlainText().contains(QStringLiteral("Pump-1.qv3")));
  }

  QStringList expected{QStringLiteral("DidareVO3Ziv353/DidareVO3Ziv353.conf")};
  if (!qtFile.isEmpty()) expected << QStringLiteral("QtProject.conf");
  QCOMPARE(FilesUnder(config), expected);
  QCOMPARE(FilesUnder(Home().path()), QStringList{});
  if (!qtFile.isEmpty()) {
    QFile file(qtSettings);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), qtFile);
  }
}

namespace {

// Counts the paint events that reach a widget.
class TPaintCounter : public QObject {
public:
  int Count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++Count;
    return false;
  }
};

} // namespace

void TMainFormTest::linesAreOnScreenWhileTheBatchRuns() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const std::vector<std::string> paths = MakeFiles(dir, {"Pump.QV3:old", "Gone.QV3:missing", "Valve.QV3:old"});
  TWindow window;
  QVERIFY(window.Ready());
  TPaintCounter paints;
  window.Memo->viewport()->installEventFilter(&paints);
  window.Memo->setFocus();

  struct TSeen {
    QString Text;
    int Paints;
  };
  std::vector<TSeen> seen;
  window.Form.SetLineObserver([&] { seen.push_back({window.Memo->toPlainText(), paints.Count}); });
  const int paintsBefore = paints.Count;
  window.RunBatch(paths);

  QCOMPARE(seen.size(), std::size_t{3});
  int lastPaints = paintsBefore;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    QCOMPARE(seen[i].Text.count(QLatin1Char('\n')), qsizetype(i));
    QVERIFY2(seen[i].Paints > lastPaints, qPrintable(QStringLiteral("line %1 was not painted").arg(i + 1)));
    lastPaints = seen[i].Paints;
  }
}

namespace {

// A chooser that calls back when it has its answer, as the dialog closes.
class TChooserWithAnswerHook : public TFakeChooser {
public:
  TChooserWithAnswerHook(TChoice& choice, std::function<void()> answered)
      : TFakeChooser(choice), FAnswered(std::move(answered)) {}
  bool Execute() override {
    const bool confirmed = TFakeChooser::Execute();
    FAnswered();
    return confirmed;
  }

private:
  std::function<void()> FAnswered;
};

} // namespace

// The closed dialog leaves nothing on the window while a long batch runs: once the dialog has its answer, and
// before the first file, the window and both its controls are painted, although the batch gives the event loop no
// turn until it ends.
void TMainFormTest::windowIsPaintedWholeBeforeTheFirstFile() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  TWindow window;
  window.Choice.Files = MakeFiles(dir, {"Pump.QV3:old"});
  QVERIFY(window.Ready());
  QWidget* const widgets[] = {&window.Form, window.Memo->viewport(), window.Button};
  TPaintCounter paints[std::size(widgets)];
  for (std::size_t i = 0; i < std::size(widgets); ++i) widgets[i]->installEventFilter(&paints[i]);

  std::vector<int> atAnswer;
  std::vector<int> atFirstLine;
  window.Form.SetFileChooser(std::make_unique<TChooserWithAnswerHook>(window.Choice, [&] {
    for (const TPaintCounter& counter : paints) atAnswer.push_back(counter.Count);
  }));
  window.Form.SetLineObserver([&] {
    if (atFirstLine.empty())
      for (const TPaintCounter& counter : paints) atFirstLine.push_back(counter.Count);
  });
  window.Click();

  QCOMPARE(atAnswer.size(), std::size(widgets));
  QCOMPARE(atFirstLine.size(), std::size(widgets));
  for (std::size_t i = 0; i < std::size(widgets); ++i)
    QVERIFY2(atFirstLine[i] > atAnswer[i], widgets[i]->metaObject()->className());
}

// Clicks and keys that arrive while a batch runs wait in the queue, since the batch does not return to the event
// loop; when it ends they are thrown away, not acted on. The busy cursor shows meanwhile, and only then.
void TMainFormTest::inputDuringTheBatchIsDropped() {
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  const std::vector<std::string> paths = MakeFiles(dir, {"Pump.QV3:old", "Valve.QV3:old"});
  TWindow window;
  QVERIFY(window.Ready());
  window.Memo->setFocus();

  std::vector<int> cursors; // the override cursor's shape at each line, -1 for none
  window.Form.SetLineObserver([&] {
    const QCursor* cursor = QApplication::overrideCursor();
    cursors.push_back(cursor ? int(cursor->shape()) : -1);
    if (cursors.size() > 1) return;
    const QPoint centre = window.Button->rect().center();
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
      QCoreApplication::postEvent(
          window.Button,
          new QMouseEvent(type, QPointF(centre), QPointF(window.Button->mapToGlobal(centre)), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier));
    for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
      QCoreApplication::postEvent(window.Memo, new QKeyEvent(type, Qt::Key_X, Qt::NoModifier, QStringLiteral("x")));
  });
  window.RunBatch(paths);
  QTest::qWait(100); // whatever survived the batch would be handled by now

  QCOMPARE(cursors, (std::vector<int>{int(Qt::WaitCursor), int(Qt::WaitCursor)}));
  QCOMPARE(QApplication::overrideCursor(), nullptr);
  QCOMPARE(window.Choice.Executions, 1);
  QCOMPARE(window.Memo->toPlainText(), ExpandLines({R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")",
                                                    R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")"},
                                                   dir));

  // Input after the batch is taken as ever.
  window.Choice.Confirmed = false;
  QTest::keyClicks(window.Memo, QStringLiteral("ok"));
  window.Click();
  QVERIFY(window.Memo->toPlainText().endsWith(QStringLiteral("ok")));
  QCOMPARE(window.Choice.Executions, 2);
}

void TMainFormTest::droppedFilesRunTheBatch_data() {
  QTest::addColumn<QStringList>("files");   // made in the folder and dropped, in this order
  QTest::addColumn<QStringList>("foreign"); // URLs that are not local files, dropped with them
  QTest::addColumn<QStringList>("lines");
  QTest::addColumn<QStringList>("outputs");

  QTest::newRow("two files, in the order dropped") << QStringList{"Valve.QV3:old", "Pump.QV3:current"} << QStringList{}
                                                   << QStringList{R"("{dir}/Valve.QV3" updated to "{dir}/Valve-1.qv3")",
                                                                  R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"}
                                                   << QStringList{"Valve-1.qv3", "Pump-1.qv3"};
  QTest::newRow("a file without header, one line each")
      << QStringList{"Bare.QV3:noheader", "Pump.QV3:old"} << QStringList{}
      << QStringList{R"(Unable to update "{dir}/Bare.QV3")", R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"}
      << QStringList{"Pump-1.qv3"};
  QTest::newRow("links that are no files are left out")
      << QStringList{"Pump.QV3:old"} << QStringList{"https://example.org/Pump.QV3"}
      << QStringList{R"("{dir}/Pump.QV3" updated to "{dir}/Pump-1.qv3")"} << QStringList{"Pump-1.qv3"};
}

void TMainFormTest::droppedFilesRunTheBatch() {
  QFETCH(QStringList, files);
  QFETCH(QStringList, foreign);
  QFETCH(QStringList, lines);
  QFETCH(QStringList, outputs);
  qv3test::TTempDir temp;
  const fs::path dir = fs::canonical(temp.Path());
  QList<QUrl> urls;
  for (const std::string& path : MakeFiles(dir, files)) urls << QUrl::fromLocalFile(QString::fromStdString(path));
  for (const QString& url : foreign) urls << QUrl(url);
  const auto before = Snapshot(dir);
  TWindow window;
  QVERIFY(window.Ready());
  QMimeData data;
  data.setUrls(urls);
  const QPoint at = window.Memo->geometry().center();

  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window.Form, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window.Form, &drop);
  QVERIFY(drop.isAccepted());
  QTRY_COMPARE(window.Memo->toPlainText(), ExpandLines(lines, dir));

  QCOMPARE(window.Choice.Executions, 0); // no dialog
  QCOMPARE(NewEntries(before, Snapshot(dir)), Sorted(outputs));
}

QTEST_MAIN(TMainFormTest)
#include "mainform_test.moc"
