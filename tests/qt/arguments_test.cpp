// The real window program on its command line: it takes no arguments, and none of them reaches the toolkit, whose
// own options (-platform, -qwindowtitle, -qwindowgeometry, -reverse, ...) would otherwise change the window.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

namespace {

// A platform plugin that does not exist, named in the environment: the toolkit refuses to start with a message
// that names the plugin it looked for. So a run shows, without a window, which platform the toolkit was told of:
// the environment's, unless an argument reached it.
const QString EnvironmentPlatform = QStringLiteral("qv3-environment-platform");
const QString ArgumentPlatform = QStringLiteral("qv3-argument-platform");

} // namespace

class TWindowArgumentsTest : public QObject {
  Q_OBJECT

private slots:
  void toolkitOptionsDoNotReachTheToolkit_data();
  void toolkitOptionsDoNotReachTheToolkit();
};

void TWindowArgumentsTest::toolkitOptionsDoNotReachTheToolkit_data() {
  QTest::addColumn<QStringList>("options");
  QTest::newRow("-platform") << QStringList{};
  QTest::newRow("-qwindowtitle") << QStringList{QStringLiteral("-qwindowtitle"), QStringLiteral("Other")};
  QTest::newRow("-qwindowgeometry") << QStringList{QStringLiteral("-qwindowgeometry"), QStringLiteral("200x100+5+5")};
  QTest::newRow("-reverse") << QStringList{QStringLiteral("-reverse")};
  QTest::newRow("-style") << QStringList{QStringLiteral("-style"), QStringLiteral("fusion")};
}

void TWindowArgumentsTest::toolkitOptionsDoNotReachTheToolkit() {
  QFETCH(QStringList, options);
  // The option under test, then -platform: when the arguments reach the toolkit, it takes both.
  const QStringList arguments = options + QStringList{QStringLiteral("-platform"), ArgumentPlatform};
  QProcess program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), EnvironmentPlatform);
  program.setProcessEnvironment(environment);
  program.start(QStringLiteral(QV3_WINDOW_PROGRAM), arguments);
  QVERIFY2(program.waitForFinished(-1), qPrintable(program.errorString()));
  const QString err = QString::fromLocal8Bit(program.readAllStandardError());
  QVERIFY2(err.contains(QLatin1Char('"') + EnvironmentPlatform + QLatin1Char('"')), qPrintable(err));
  QVERIFY2(!err.contains(ArgumentPlatform), qPrintable(err));
}

QTEST_GUILESS_MAIN(TWindowArgumentsTest)
#include "arguments_test.moc"
