/*
 * Builds and drives the installer window: the constructor takes the single-instance lock before
 * any widget exists, setup_ui lays out the labels, the button and a hidden progress frame, and
 * install() walks the step table on the GUI thread. Between rows, install() calls refresh() so the
 * window repaints and close requests arrive. A close sets closing_, which install() checks after
 * each refresh so that it stops early. Both success and close emit finished, which run_installer
 * turns into the event loop's exit status. Message boxes go through a replaceable ShowBox.
 */
#include "installer/gui/installer_gui.h"

#include <algorithm>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace velunor::installer {
namespace {

// Rounds toward negative infinity, where C++ division truncates toward zero. For example,
// floor_div(-7, 2) first gets q = -3 with remainder -1; the signs of a and b differ, so it returns
// -4. b must not be zero.
int floor_div(int a, int b) {
  int q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Passes the view's size explicitly, so the text need not be null-terminated.
QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Colours and the extra height above and below the text, inside the label.
void style_label(QLabel* label, const QColor& bg, const QColor& fg, int padding) {
  label->setStyleSheet(
      QStringLiteral("QLabel { background-color: %1; color: %2; padding: %3px 0px; }")
          .arg(bg.name(), fg.name())
          .arg(padding));
}

}  // namespace

void show_message_box(QWidget* parent, BoxKind kind, const QString& title, const QString& text) {
  if (kind == BoxKind::kInformation) {
    QMessageBox::information(parent, title, text);
  } else {
    QMessageBox::critical(parent, title, text);
  }
}

// For a 1920x1080 screen and the default 400x300 window this gives (760, 390). A 399-pixel-wide
// screen gives floor(-1 / 2) = -1 rather than the truncated 0.
QPoint centred_origin(int screen_width, int screen_height, int width, int height) {
  return {floor_div(screen_width - width, 2), floor_div(screen_height - height, 2)};
}

// The lock is taken before setup_ui, so a second installer fails before any widget is built.
// remove_own_locks_at_exit is registered only once this process holds the lock.
InstallerGUI::InstallerGUI(const InstallContext& context, GuiOptions options)
    : LOCK_FILE(context.lock_file()),
      install_dir(context.install_dir()),
      steps_(options.steps ? std::move(options.steps) : std::make_unique<Steps>(context)),
      show_box_(std::move(options.show_box)),
      step_pause_(options.step_pause) {
  if (!show_box_) {
    // The default box uses the window as parent only while it is visible. The already-running box
    // from the constructor therefore has no parent.
    show_box_ = [this](BoxKind kind, const QString& title, const QString& text) {
      show_message_box(isVisible() ? this : nullptr, kind, title, text);
    };
  }
  if (!create_lock()) {
    show_box_(BoxKind::kError, QStringLiteral("Error"),
              QStringLiteral("Installer is already running!"));
    throw AlreadyRunning();
  }
  remove_own_locks_at_exit();

  setWindowTitle(QStringLiteral("Velunor Installer"));
  setFixedSize(400, 300);
  setup_ui();
}

InstallerGUI::~InstallerGUI() = default;

void InstallerGUI::setup_ui() {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, bg_color);
  setPalette(palette);
  setAutoFillBackground(true);

  // Centred only when a primary screen exists; otherwise the window stays where the system places
  // it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QSize size = screen->geometry().size();
    move(centred_origin(size.width(), size.height()));
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* heading = new QLabel(QStringLiteral("Welcome to Velunor Installer"), this);
  heading->setObjectName(QStringLiteral("heading"));
  QFont heading_font(QStringLiteral("Helvetica"), 14, QFont::Bold);
  heading->setFont(heading_font);
  heading->setAlignment(Qt::AlignCenter);
  style_label(heading, bg_color, fg_color, 20);
  layout->addWidget(heading, 0, Qt::AlignHCenter);

  auto* description = new QLabel(QStringLiteral("This will install Velunor on your system."), this);
  description->setObjectName(QStringLiteral("description"));
  description->setWordWrap(true);
  description->setAlignment(Qt::AlignCenter);
  style_label(description, bg_color, fg_color, 10);
  // Wrapped at 350 pixels: as wide as its text up to that, and as high as the wrapped text
  // needs at that width (a wrapping label's own size hint guesses at neither).
  const int text_width = description->fontMetrics().horizontalAdvance(description->text()) + 2;
  description->setFixedWidth(std::min(350, text_width));
  // Set after the width is fixed, because heightForWidth depends on that width.
  description->setMinimumHeight(description->heightForWidth(description->width()));
  layout->addWidget(description, 0, Qt::AlignHCenter);

  status_label = new QLabel(QString(), this);
  status_label->setObjectName(QStringLiteral("status"));
  status_label->setAlignment(Qt::AlignCenter);
  // An empty line still takes a line's height, so the layout does not jump when text comes.
  status_label->setMinimumHeight(status_label->fontMetrics().height());
  // One line across the window; a longer message is cut at the edges (the error box shows it
  // whole).
  status_label->setFixedWidth(380);
  style_label(status_label, bg_color, fg_color, 0);
  layout->addSpacing(10);
  layout->addWidget(status_label, 0, Qt::AlignHCenter);
  layout->addSpacing(10);

  install_button = new QPushButton(QStringLiteral("Install"), this);
  install_button->setObjectName(QStringLiteral("install"));
  QFontMetrics metrics = install_button->fontMetrics();
  // 20 characters wide and 2 text lines high, counted in the width of "0" and the line height.
  install_button->setFixedSize(metrics.horizontalAdvance(QLatin1Char('0')) * 20 + 8,
                               metrics.lineSpacing() * 2 + 8);
  install_button->setFlat(true);
  install_button->setStyleSheet(
      QStringLiteral(
          "QPushButton { background-color: #4A4A4A; color: %1; border: none; }"
          "QPushButton:hover, QPushButton:pressed { background-color: #666666; color: %1; }"
          "QPushButton:disabled { color: #A3A3A3; }")
          .arg(fg_color.name()));
  connect(install_button, &QPushButton::clicked, this, [this] { install(); });
  layout->addSpacing(20);
  layout->addWidget(install_button, 0, Qt::AlignHCenter);
  layout->addSpacing(20);

  // The bar sits in a frame that carries its 20 pixels above and below, so that hiding the
  // frame gives the space back to the layout.
  progress_frame_ = new QWidget(this);
  auto* frame_layout = new QVBoxLayout(progress_frame_);
  frame_layout->setContentsMargins(0, 0, 0, 0);
  progress = new QProgressBar(progress_frame_);
  progress->setOrientation(Qt::Horizontal);
  progress->setRange(0, 100);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setFixedWidth(300);
  frame_layout->addWidget(progress, 0, Qt::AlignHCenter);
  progress_frame_->setContentsMargins(0, 20, 0, 20);
  // Both the frame and the bar start hidden. install() shows both, and its failure path hides both
  // again.
  progress_frame_->hide();
  progress->hide();
  layout->addWidget(progress_frame_);
  layout->addStretch(1);

  install_button->setFocus();
}

// install() blocks the event loop, so this is where clicks, repaints and close requests are
// handled during a run.
void InstallerGUI::refresh() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void InstallerGUI::update_progress(int value, const QString& status) {
  progress->setValue(value);
  status_label->setText(status);
  refresh();
}

void InstallerGUI::install() {
  // Ignores calls while a run is under way. install_clicked is reset only on failure, so after a
  // success further calls do nothing.
  if (install_clicked) return;
  install_clicked = true;
  install_button->setEnabled(false);
  progress->show();
  progress_frame_->show();

  try {
    for (const StepRow& row : step_table()) {
      update_progress(row.percentage, qtext(row.status));
      // A close handled during update_progress's refresh stops the run before this row's step. The
      // same check follows the step's own refresh.
      if (closing_) return;
      // row.step is a member-function pointer on the steps object. A row with a null step only
      // shows its percentage and status.
      if (row.step != nullptr) (steps_.get()->*row.step)();
      refresh();
      if (closing_) return;
      // The pause blocks the GUI thread, so the window only repaints at the next row's refresh.
      std::this_thread::sleep_for(step_pause_);
    }
    status_label->setText(QStringLiteral("Installation completed successfully!"));
    show_box_(BoxKind::kInformation, QStringLiteral("Success"),
              QString::fromStdString(success_message(install_dir)));
    // Reached only after show_box_ returns, so the success box has been closed before the event
    // loop is asked to stop.
    emit finished(0);
  } catch (const std::exception& e) {
    QString error = QString::fromUtf8(e.what());
    status_label->setText(QStringLiteral("Error: ") + error);
    show_box_(BoxKind::kError, QStringLiteral("Error"),
              QStringLiteral("Installation failed: ") + error);
    // Restores the idle state so the user can press Install again. The lock stays held.
    install_clicked = false;
    install_button->setEnabled(true);
    progress->hide();
    progress_frame_->hide();
  }
}

void InstallerGUI::on_closing() {
  // Set first, so an install() loop that comes back from refresh sees it and returns.
  closing_ = true;
  remove_lock();
  emit finished(0);
  hide();
}

void InstallerGUI::closeEvent(QCloseEvent* event) {
  // Skips on_closing when it already ran, so the lock is removed and finished is emitted only
  // once.
  if (!closing_) on_closing();
  event->accept();
}

int run_installer(const InstallContext& context, GuiOptions options) {
  // Copied before options is moved into the window, so the catch path below still has a box to
  // show.
  ShowBox show_box = options.show_box;
  if (!show_box) {
    show_box = [](BoxKind kind, const QString& title, const QString& text) {
      show_message_box(nullptr, kind, title, text);
    };
  }
  try {
    InstallerGUI gui(context, std::move(options));
    int status = 0;
    // Stores the code in status and ends the event loop with it; exec() then returns and status is
    // the function's result.
    QObject::connect(&gui, &InstallerGUI::finished, &gui, [&status](int code) {
      status = code;
      QCoreApplication::exit(code);
    });
    gui.show();
    QCoreApplication::exec();
    return status;
  } catch (const AlreadyRunning&) {
    // The constructor has already shown the already-running box, so nothing more is shown here.
    return 1;
  } catch (const std::exception& e) {
    show_box(BoxKind::kError, QStringLiteral("Critical Error"),
             QStringLiteral("Failed to start installer: ") + QString::fromUtf8(e.what()));
    // Only a lock that this process wrote goes; someone else's stays where it was.
    remove_own_locks();
    return 1;
  }
}

}  // namespace velunor::installer
