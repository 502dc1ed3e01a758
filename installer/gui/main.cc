// velunor-installer: the one-window installer. Needs a desktop session (a display).

#include <stdio.h>
#include <stdlib.h>
// _exit: the fatal-message handler ends the process without running exit handlers, which Qt
// no longer survives at that point. The only system header of the installer outside the
// platform layer.
#include <unistd.h>

#include <QApplication>

#include "installer/core/context.h"
#include "installer/gui/installer_gui.h"

namespace {

constexpr const char* kNoDisplay =
    "velunor-installer: no display found. The installer is a desktop window: start it from a "
    "desktop session (DISPLAY or WAYLAND_DISPLAY must be set).\n";

bool env_set(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0';
}

// Qt ends the process with a core dump and a long plugin message when it cannot reach the
// display; say what happened in one line and end with status 1 instead.
void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtFatalMsg) {
    const char* display = ::getenv("DISPLAY");
    ::fprintf(stderr,
              "velunor-installer: cannot open a window on the display%s%s. The installer is a "
              "desktop window: start it from a desktop session.\n",
              display != nullptr ? " " : "", display != nullptr ? display : "");
    ::_exit(1);
  }
  ::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(__APPLE__)
  if (!env_set("QT_QPA_PLATFORM") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
    ::fputs(kNoDisplay, stderr);
    return 1;
  }
#endif
  QtMessageHandler previous = qInstallMessageHandler(on_qt_message);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);

  velunor::installer::InstallContext context;
  try {
    context = velunor::installer::context_from_process(
        QCoreApplication::applicationFilePath().toStdString());
  } catch (const std::exception& e) {
    velunor::installer::show_message_box(
        nullptr, velunor::installer::BoxKind::kError, QStringLiteral("Critical Error"),
        QStringLiteral("Failed to start installer: ") + QString::fromUtf8(e.what()));
    return 1;
  }
  return velunor::installer::run_installer(context);
}
