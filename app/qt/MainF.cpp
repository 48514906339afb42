#include "app/qt/MainF.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTextCursor>

#include <algorithm>

namespace {

// The layout in logical pixels; Qt scales it to the monitor.
constexpr QSize DesignedClientSize(628, 442);
constexpr QRect MemoBounds(8, 16, 612, 387);    // follows all four edges
constexpr QRect ButtonBounds(545, 409, 75, 25); // follows the right and bottom edges

// FileOpenDialog1: several existing files at a time, of one file type.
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

  bool Execute() override { return FDialog->exec() == QDialog::Accepted; }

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
// caret is.
class TMemoLines : public qv3::TStatusMemo {
public:
  explicit TMemoLines(QPlainTextEdit& memo) : FMemo(memo) {}
  void Add(const std::string& line) override {
    // Typed text that ends with a line break leaves an empty last line: the status line takes it rather than
    // leaving a blank line above itself.
    QTextCursor end(FMemo.document());
    end.movePosition(QTextCursor::End);
    if (end.atBlockStart() && !end.atStart()) end.deletePreviousChar();
    FMemo.appendPlainText(QString::fromStdString(line));
  }

private:
  QPlainTextEdit& FMemo;
};

} // namespace

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent), mmStatus(new QPlainTextEdit(this)), btnUpdate(new QPushButton(this)),
      FDataSetOwner(std::make_unique<plat::TComponent>()) {
  setWindowTitle(QStringLiteral("Update QV3 File(s) - 28th August, 2024"));
  resize(DesignedClientSize);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  setPalette(palette);
  setAutoFillBackground(true);
  QFont font(QStringLiteral("Segoe UI"));
  font.setPixelSize(12);
  font.setStyleHint(QFont::SansSerif); // what fontconfig picks where Segoe UI is not installed
  setFont(font);

  mmStatus->setObjectName(QStringLiteral("mmStatus"));
  mmStatus->setGeometry(MemoBounds);
  mmStatus->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmStatus->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmStatus->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Tab leaves the memo for the button instead of typing a tab character.
  mmStatus->setTabChangesFocus(true);

  btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
  btnUpdate->setText(QStringLiteral("&Update..."));
  btnUpdate->setGeometry(ButtonBounds);
  btnUpdate->setAutoDefault(false);
  btnUpdate->setDefault(false);
  setTabOrder(mmStatus, btnUpdate);

  FileOpenDialog1 = std::make_unique<TQtFileChooser>(this);
  FStatusLines = std::make_unique<TMemoLines>(*mmStatus);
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

void TMainForm::btnUpdateClick() {
  // Qt cannot carry an exception through its event dispatch: this is where the batch's errors must stop.
  try {
    qv3::TUpdateBatch(FDataSetOwner.get(), *FStatusLines).Run(*FileOpenDialog1);
  } catch (const std::exception& error) {
    ShowError(error.what());
  }
}

void TMainForm::ShowError(const char* message) {
  QMessageBox::critical(this, QStringLiteral("DidareVO3Ziv353"), QString::fromUtf8(message));
}
