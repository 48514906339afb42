// DidareVO3Ziv353: the window that upgrades Qelvarion3 data files.
#include "app/qt/MainF.h"
#include "platform/runtime/SysUtils.h"

#include <QApplication>

#include <cstdio>

namespace {

bool DisplayAvailable() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
         !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char* argv[]) {
  plat::EnsureStandardDescriptors(); // nothing the window writes may land in a data file
  // Without a display QApplication aborts with a note about platform plugins that does not show the way out.
  if (!DisplayAvailable()) {
    std::fputs("DidareVO3Ziv353: no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
               "To update files without a window, run: qv3 update FILE...\n",
               stderr);
    return 1;
  }
  // The program takes no arguments, and hands none to the toolkit: Qt's own options (-platform, -qwindowtitle,
  // -qwindowgeometry, -reverse, -style, ...) would change the window. The platform is chosen through the
  // environment (QT_QPA_PLATFORM).
  static char programName[] = "DidareVO3Ziv353";
  char* toolkitArgv[] = {argc > 0 && argv[0] ? argv[0] : programName, nullptr};
  int toolkitArgc = 1;
  QApplication application(toolkitArgc, toolkitArgv);
  TMainForm MainForm;
  MainForm.show();
  return application.exec();
}
