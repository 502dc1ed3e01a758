// The installer window: an Install button that runs the step table with a progress bar and a
// status line, guarded by the single-instance lock.
#ifndef INSTALLER_GUI_INSTALLER_GUI_H_
#define INSTALLER_GUI_INSTALLER_GUI_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QColor>
#include <QPoint>
#include <QString>
#include <QWidget>

#include "installer/core/context.h"
#include "installer/core/lock.h"
#include "installer/core/steps.h"
#include "tavoxa/platform/process.h"

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace velunor::installer {

enum class BoxKind { kInformation, kError };

// Shows a modal message box and returns once the user has closed it.
using ShowBox = std::function<void(BoxKind kind, const QString& title, const QString& text)>;

// The real boxes: QMessageBox::information / QMessageBox::critical over `parent`.
void show_message_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text);

// Thrown by the constructor after it has told the user that another installer runs.
class AlreadyRunning : public std::runtime_error {
 public:
  AlreadyRunning() : std::runtime_error("Installer is already running!") {}
};

struct GuiOptions {
  // Pause after each row of the step table.
  std::chrono::milliseconds step_pause{500};
  // The steps the table runs; empty: the real Steps for the context.
  std::unique_ptr<InstallSteps> steps;
  // Message boxes; empty: show_message_box over the window.
  ShowBox show_box;
};

// Top-left corner that centres a width x height window on a screen of the given size, by
// floor division (so a screen smaller than the window gives a negative corner).
QPoint centred_origin(int screen_width, int screen_height, int width = 400, int height = 300);

// The installer window. Construct and use on the GUI thread only.
class InstallerGUI final : public QWidget {
  Q_OBJECT

 public:
  // Takes the lock (see create_lock) and builds the window, not yet shown.
  // When another installer runs: shows the "Error" box, touches no file and throws
  // AlreadyRunning. Throws LockValueError or std::system_error when the lock cannot be tested
  // or written (the caller's "Critical Error" path).
  explicit InstallerGUI(const InstallContext& context, GuiOptions options = {});
  ~InstallerGUI() override;

  // The lock file and the install directory, below the context's home folder.
  const std::filesystem::path LOCK_FILE;
  const std::filesystem::path install_dir;

  const QColor bg_color{QStringLiteral("#2E2E2E")};
  const QColor fg_color{QStringLiteral("white")};

  // True while an installation run is under way.
  bool install_clicked = false;

  // Owned by the window.
  QProgressBar* progress = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* install_button = nullptr;

  // The lock operations on LOCK_FILE (see installer/core/lock.h). create_lock tests and writes
  // in one step and returns false when another installer runs.
  bool is_running() const { return velunor::installer::is_running(LOCK_FILE); }
  bool create_lock() {
    return velunor::installer::create_lock(LOCK_FILE, tavoxa::platform::current_pid());
  }
  void remove_lock() { velunor::installer::remove_lock(LOCK_FILE); }

  // Removes the lock, asks the event loop to stop (finished(0)) and closes the window; an
  // installation under way stops at its next refresh.
  void on_closing();

  // The Install button's action: runs every row of the step table (see install()).
  void install();

  // Sets the bar to `value` and the status line to `status`, then handles all pending events.
  void update_progress(int value, const QString& status);

  void create_venv() { steps_->create_venv(); }
  void install_dependencies() { steps_->install_dependencies(); }
  void configure_app() { steps_->configure_app(); }
  void setup_services() { steps_->setup_services(); }

 signals:
  // The event loop should stop and the process end with `status`: after the success box has
  // been closed, or on a close request.
  void finished(int status);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void setup_ui();
  void refresh();

  std::unique_ptr<InstallSteps> steps_;
  ShowBox show_box_;
  std::chrono::milliseconds step_pause_;
  QWidget* progress_frame_ = nullptr;
  bool closing_ = false;
};

// What main does once the application object exists: builds the window and runs the event
// loop. Returns the process's exit status: 0 after success or a close, 1 when another
// installer runs or start-up failed ("Critical Error" box; the lock removed if this process
// wrote it). `show_box` empty: the real boxes.
int run_installer(const InstallContext& context, GuiOptions options = {});

}  // namespace velunor::installer

#endif  // INSTALLER_GUI_INSTALLER_GUI_H_
