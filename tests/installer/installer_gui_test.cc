// The installer window on Qt's offscreen platform, with stub steps and recorded message boxes.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "fakes/scoped_temp_dir.h"
#include "installer/core/lock.h"
#include "installer/core/steps.h"
#include "installer/gui/installer_gui.h"
#include "tavoxa/platform/process.h"

namespace velunor::installer {
namespace {

namespace fs = std::filesystem;

// One message box the window asked for, captured by the show_box hook instead of being displayed.
struct Box {
  BoxKind kind;
  QString title;
  QString text;
};

// Records each step call with what the window showed at that moment; a step can fail or act.
struct StepRecord {
  QString step;
  // These fields are read from the window before on_step runs, so they show what the window had
  // set up for that step.
  int value;
  QString status;
  bool bar_visible;
  bool button_enabled;
};

// Stands in for the real install steps. Each override only records its name and the window state
// through step(), so tests check order and display without touching the system.
class StubSteps final : public InstallSteps {
 public:
  // The window comes through a callback because it may not exist when the stub is built. options()
  // supplies one that falls back to shown_installer when the test owns no window.
  StubSteps(std::vector<StepRecord>* log, std::function<InstallerGUI*()> gui)
      : log_(log), gui_(std::move(gui)) {}

  void create_venv() override { step("create_venv"); }
  void install_dependencies() override { step("install_dependencies"); }
  void configure_app() override { step("configure_app"); }
  void setup_services() override { step("setup_services"); }

  // Runs instead of (before) recording when the named step is called; may throw.
  std::function<void(const QString&)> on_step;

 private:
  // Records first and only then runs on_step, so a step that throws still appears in the log. The
  // failing-step test relies on configure_app being listed.
  void step(const QString& name) {
    InstallerGUI* g = gui_();
    log_->push_back({name, g->progress->value(), g->status_label->text(), g->progress->isVisible(),
                     g->install_button->isEnabled()});
    if (on_step) on_step(name);
  }
  // Owned by the test fixture, which must outlive the stub.
  std::vector<StepRecord>* log_;
  std::function<InstallerGUI*()> gui_;
};

// Renders the widget to an image and reads one pixel, so colour checks see what is actually drawn.
QColor pixel(QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); }

// The lightest colour drawn in `w`: the text colour of a label on a dark background.
QColor brightest(QWidget* w) {
  // Scans every pixel from the top-left. For white text on #2E2E2E the result is white as soon as
  // one text pixel reaches full lightness.
  QImage image = w->grab().toImage();
  QColor best = image.pixelColor(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.lightness() > best.lightness()) best = c;
    }
  }
  return best;
}

// The installer window that run_installer built, which the test holds no pointer to.
InstallerGUI* shown_installer() {
  // Only visible windows count, so a hidden InstallerGUI is skipped. The first match wins.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* gui = qobject_cast<InstallerGUI*>(w); gui && gui->isVisible()) return gui;
  }
  return nullptr;
}

}  // namespace

// A Qt Test fixture. init and cleanup run around each private slot, so every test gets a fresh
// temporary home, a Linux context, and empty step and box logs.
class InstallerGUITest : public QObject {
  Q_OBJECT

 private:
  // Held by pointer so init can make a new directory per test and cleanup can delete it after the
  // window is gone.
  std::unique_ptr<tavoxa::testing::ScopedTempDir> tmp_;
  InstallContext context_;
  std::vector<StepRecord> steps_;
  std::vector<Box> boxes_;
  // Non-owning pointer to the stub moved into the most recent options(). It is usable while the
  // window built from those options lives.
  StubSteps* stub_ = nullptr;
  std::unique_ptr<InstallerGUI> gui_;

  // Each call builds a new stub and repoints stub_ at it. A step_pause of zero lets a whole run
  // finish inside one click, and show_box records boxes instead of opening modal dialogs.
  GuiOptions options() {
    auto stub = std::make_unique<StubSteps>(
        &steps_, [this] { return gui_ ? gui_.get() : shown_installer(); });
    stub_ = stub.get();
    GuiOptions o;
    o.step_pause = std::chrono::milliseconds(0);
    o.steps = std::move(stub);
    o.show_box = [this](BoxKind kind, const QString& title, const QString& text) {
      boxes_.push_back({kind, title, text});
    };
    return o;
  }

  void make_gui() {
    // The lock file exists as soon as construction returns, as closing_during_a_run checks right
    // after make_gui.
    gui_ = std::make_unique<InstallerGUI>(context_, options());
    gui_->show();
    QVERIFY(QTest::qWaitForWindowExposed(gui_.get()));
  }

  QStringList step_names() const {
    QStringList names;
    for (const StepRecord& r : steps_) names << r.step;
    return names;
  }

 private slots:
  void init() {
    tmp_ = std::make_unique<tavoxa::testing::ScopedTempDir>();
    context_ = {
        .home = tmp_->path(), .resource_dir = tmp_->path() / "payload", .system_name = "Linux"};
    steps_.clear();
    boxes_.clear();
  }

  void cleanup() {
    // The window goes first, then any lock this process still holds is removed, and only then the
    // directory that contained them.
    gui_.reset();
    remove_own_locks();
    tmp_.reset();
  }

  void builds_the_window_idle() {
    make_gui();
    InstallerGUI& g = *gui_;
    QCOMPARE(g.windowTitle(), QStringLiteral("Velunor Installer"));
    QCOMPARE(g.size(), QSize(400, 300));
    QCOMPARE(g.minimumSize(), QSize(400, 300));
    QCOMPARE(g.maximumSize(), QSize(400, 300));
    QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // Centred using integer halves: on a 1440x900 screen the expected origin is (520, 300).
    QCOMPARE(g.pos(), QPoint((screen.width() - 400) / 2, (screen.height() - 300) / 2));

    auto* heading = g.findChild<QLabel*>(QStringLiteral("heading"));
    auto* description = g.findChild<QLabel*>(QStringLiteral("description"));
    QVERIFY(heading && description);
    QCOMPARE(heading->text(), QStringLiteral("Welcome to Velunor Installer"));
    QCOMPARE(heading->font().family(), QStringLiteral("Helvetica"));
    QCOMPARE(heading->font().pointSize(), 14);
    QVERIFY(heading->font().bold());
    QCOMPARE(description->text(), QStringLiteral("This will install Velunor on your system."));
    QVERIFY(description->wordWrap());
    // The extra height inside the labels: 20 pixels above and below the heading, 10 for the
    // description.
    QVERIFY(heading->height() >= heading->fontMetrics().height() + 40);
    QVERIFY(description->height() >= description->fontMetrics().height() + 20);
    QVERIFY(description->width() <= 350);
    QCOMPARE(g.status_label->text(), QString());
    QCOMPARE(g.install_button->text(), QStringLiteral("Install"));
    QVERIFY(g.install_button->isEnabled());
    QVERIFY(!g.install_clicked);

    // Stacked top to bottom, each centred; the bar is hidden and takes no place.
    QVERIFY(heading->geometry().bottom() < description->geometry().top());
    QVERIFY(description->geometry().bottom() < g.status_label->geometry().top());
    QVERIFY(g.status_label->geometry().bottom() < g.install_button->geometry().top());
    // Within one pixel of x=200, half the fixed 400-pixel width, allowing for odd button widths.
    QVERIFY(qAbs(g.install_button->geometry().center().x() - 200) <= 1);
    // The window is shown yet the bar reports not visible, so it has been hidden explicitly.
    QVERIFY(!g.progress->isVisible());
    QCOMPARE(g.progress->minimum(), 0);
    QCOMPARE(g.progress->maximum(), 100);
    QCOMPARE(g.progress->width(), 300);
    QCOMPARE(g.progress->orientation(), Qt::Horizontal);

    // What is drawn: the dark background around the labels and inside them, the button's own
    // colour, and the lighter one while it is pressed.
    QCOMPARE(pixel(&g, {2, 2}), QColor("#2E2E2E"));
    QCOMPARE(pixel(heading, {1, 1}), QColor("#2E2E2E"));
    QCOMPARE(pixel(description, {1, 1}), QColor("#2E2E2E"));
    QCOMPARE(brightest(heading), QColor("white"));
    QCOMPARE(brightest(description), QColor("white"));
    QCOMPARE(pixel(g.install_button, {2, 2}), QColor("#4A4A4A"));
    // setDown changes only the drawn pressed state. No click is delivered, so no install starts.
    g.install_button->setDown(true);
    QCOMPARE(pixel(g.install_button, {2, 2}), QColor("#666666"));
    g.install_button->setDown(false);
    QVERIFY(g.install_button->isFlat());
  }

  // Rows for the data-driven slot below. Qt runs centres_with_floor_division once per row.
  void centres_with_floor_division_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QPoint>("origin");
    QTest::newRow("1440x900") << QSize(1440, 900) << QPoint(520, 300);
    // (1441-400)/2 = 520 and (901-300)/2 = 300, the same origin as the 1440x900 screen.
    QTest::newRow("1441x901") << QSize(1441, 901) << QPoint(520, 300);
    // (399-400)/2 is -1/2, which must floor to -1. C++ integer division truncates it to 0, so this
    // row tells the two apart.
    QTest::newRow("smaller than the window") << QSize(399, 299) << QPoint(-1, -1);
  }
  void centres_with_floor_division() {
    QFETCH(QSize, screen);
    QFETCH(QPoint, origin);
    QCOMPARE(centred_origin(screen.width(), screen.height()), origin);
  }

  void install_runs_the_table_and_succeeds() {
    make_gui();
    QSignalSpy finished(gui_.get(), &InstallerGUI::finished);
    // With no pause the whole run happens inside mouseClick, so the checks can follow directly.
    QTest::mouseClick(gui_->install_button, Qt::LeftButton);

    const QStringList expected_steps = {"create_venv", "install_dependencies", "configure_app",
                                        "setup_services"};
    QCOMPARE(step_names(), expected_steps);
    // The bar is set before each step runs, giving 20, 40, 60 and 80, and it reaches 100 only
    // after the last step.
    const int values[] = {20, 40, 60, 80};
    const char* statuses[] = {"Creating virtual environment...", "Installing dependencies...",
                              "Configuring application...", "Setting up services..."};
    for (size_t i = 0; i < steps_.size(); ++i) {
      QCOMPARE(steps_[i].value, values[i]);
      QCOMPARE(steps_[i].status, QString::fromUtf8(statuses[i]));
      QVERIFY(steps_[i].bar_visible);
      QVERIFY(!steps_[i].button_enabled);
    }
    QCOMPARE(gui_->progress->value(), 100);
    // Shown beneath the button, with room above it.
    QVERIFY(gui_->progress->mapTo(gui_.get(), QPoint(0, 0)).y() >=
            gui_->install_button->geometry().bottom() + 20);
    QCOMPARE(gui_->status_label->text(), QStringLiteral("Installation completed successfully!"));
    // Exactly one success box, naming the real install directory under the temporary home.
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].kind, BoxKind::kInformation);
    QCOMPARE(boxes_[0].title, QStringLiteral("Success"));
    const QString dir =
        QString::fromStdString((tmp_->path() / "Applications" / "Velunor").string());
    QCOMPARE(boxes_[0].text,
             "Velunor has been installed successfully!\n\nInstallation Directory:\n" + dir +
                 "\n\nYou can start the application by:\n"
                 "1. Double-clicking 'Velunor' in Applications\n"
                 "2. Using the Desktop shortcut\n"
                 "3. Running launch.sh in the installation directory\n\n"
                 "The web interface will be available at:\nhttp://127.0.0.1:5001/");
    QCOMPARE(finished.count(), 1);
    // finished carries the exit code as its first argument, 0 meaning success.
    QCOMPARE(finished.at(0).at(0).toInt(), 0);
  }

  void a_failing_step_leaves_the_window_usable() {
    make_gui();
    bool fail = true;
    // fail is captured by reference so the same stub fails on the first run and passes on the
    // retry.
    stub_->on_step = [&fail](const QString& name) {
      if (fail && name == "configure_app")
        throw StepError("Failed to configure application: disk full");
    };
    QSignalSpy finished(gui_.get(), &InstallerGUI::finished);
    QTest::mouseClick(gui_->install_button, Qt::LeftButton);

    // setup_services never ran, because the run stops at the first step that throws.
    QCOMPARE(step_names(), QStringList({"create_venv", "install_dependencies", "configure_app"}));
    QCOMPARE(gui_->status_label->text(),
             QStringLiteral("Error: Failed to configure application: disk full"));
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].kind, BoxKind::kError);
    QCOMPARE(boxes_[0].title, QStringLiteral("Error"));
    QCOMPARE(boxes_[0].text,
             QStringLiteral("Installation failed: Failed to configure application: disk full"));
    // The window goes back to idle, with the button enabled, the bar hidden, install_clicked
    // cleared and no finished signal, so the user can try again.
    QVERIFY(gui_->install_button->isEnabled());
    QVERIFY(!gui_->progress->isVisible());
    QVERIFY(!gui_->install_clicked);
    QCOMPARE(finished.count(), 0);

    // Another press starts over with the first row.
    fail = false;
    // Only the log is cleared. The stub and its on_step stay in place.
    steps_.clear();
    QTest::mouseClick(gui_->install_button, Qt::LeftButton);
    QCOMPARE(step_names(), QStringList({"create_venv", "install_dependencies", "configure_app",
                                        "setup_services"}));
    QCOMPARE(finished.count(), 1);
  }

  void presses_during_a_run_are_ignored() {
    make_gui();
    // Two presses queued before the first is handled: the second arrives at the first refresh,
    // where the button is already disabled. A direct call meanwhile returns at once as well.
    stub_->on_step = [this](const QString& name) {
      // A direct call to install() from inside the running run. The expected log shows it added no
      // steps.
      if (name == "install_dependencies") gui_->install();
    };
    QPushButton* button = gui_->install_button;
    const QPointF inside = QPointF(button->rect().center());
    const QPointF global = QPointF(button->mapToGlobal(button->rect().center()));
    // Posting raw press and release events queues both clicks before any is delivered, unlike
    // QTest::mouseClick.
    for (int i = 0; i < 2; ++i) {
      for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QCoreApplication::postEvent(
            button,
            new QMouseEvent(type, inside, global, Qt::LeftButton,
                            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                            Qt::NoModifier));
      }
    }
    // One processEvents is enough, because the queued events are all delivered during it.
    QApplication::processEvents();
    QCOMPARE(step_names(), QStringList({"create_venv", "install_dependencies", "configure_app",
                                        "setup_services"}));
    // A single box shows that only one run completed.
    QCOMPARE(boxes_.size(), size_t{1});
  }

  void closing_during_a_run_stops_it_and_frees_the_lock() {
    make_gui();
    QVERIFY(fs::exists(gui_->LOCK_FILE));
    stub_->on_step = [this](const QString& name) {
      // Closing from inside a step must skip the remaining steps, free the lock and still emit
      // finished once, with no message box.
      if (name == "install_dependencies") gui_->close();
    };
    QSignalSpy finished(gui_.get(), &InstallerGUI::finished);
    QTest::mouseClick(gui_->install_button, Qt::LeftButton);
    QCOMPARE(step_names(), QStringList({"create_venv", "install_dependencies"}));
    QVERIFY(!fs::exists(gui_->LOCK_FILE));
    QCOMPARE(finished.count(), 1);
    QVERIFY(boxes_.empty());
  }

  void the_lock_holds_the_process_id() {
    make_gui();
    // The lock file's whole content must equal the decimal process id, with nothing after it.
    std::ifstream in(gui_->LOCK_FILE);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QCOMPARE(QString::fromStdString(text), QString::number(tavoxa::platform::current_pid()));
  }

  void a_second_installer_is_refused() {
    fs::create_directories(context_.install_dir());
    // Any live process blocks start-up; here the test's parent process.
    const std::string other = std::to_string(tavoxa::platform::parent_pid());
    // A lock naming a live process other than this one, which the construction below must treat as
    // a running installer.
    std::ofstream(context_.lock_file()) << other;
    bool threw = false;
    try {
      // The constructor shows its own Error box and then throws AlreadyRunning. The box is
      // recorded even though no window results.
      InstallerGUI gui(context_, options());
    } catch (const AlreadyRunning&) {
      threw = true;
    }
    QVERIFY(threw);
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].title, QStringLiteral("Error"));
    QCOMPARE(boxes_[0].text, QStringLiteral("Installer is already running!"));
    boxes_.clear();
    // run_installer turns the same condition into exit code 1 with one Error box.
    QCOMPARE(run_installer(context_, options()), 1);
    QVERIFY(boxes_.size() == 1 && boxes_[0].title == QStringLiteral("Error"));
    // The other process's lock is left untouched, still naming its id.
    std::ifstream in(context_.lock_file());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QCOMPARE(QString::fromStdString(text), QString::fromStdString(other));
  }

  void start_up_failures_end_on_the_critical_error_path() {
    // A lock naming an impossible process id: reported, and the file stays as it was.
    fs::create_directories(context_.install_dir());
    // A number too large to be a process id. Start-up must end with a Critical Error box and leave
    // the file in place.
    std::ofstream(context_.lock_file()) << "99999999999";
    QCOMPARE(run_installer(context_, options()), 1);
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].kind, BoxKind::kError);
    QCOMPARE(boxes_[0].title, QStringLiteral("Critical Error"));
    QVERIFY2(boxes_[0].text.startsWith(QStringLiteral("Failed to start installer: ")),
             qPrintable(boxes_[0].text));
    QVERIFY(fs::exists(context_.lock_file()));

    // No place for the install directory: nothing can be written.
    boxes_.clear();
    fs::remove_all(tmp_->path() / "Applications");
    // With a regular file named Applications, the install directory cannot be created beneath it.
    std::ofstream(tmp_->path() / "Applications") << "a file";
    QCOMPARE(run_installer(context_, options()), 1);
    QCOMPARE(boxes_.size(), size_t{1});
    QCOMPARE(boxes_[0].title, QStringLiteral("Critical Error"));
  }

  void run_installer_ends_with_zero_after_success() {
    // The real message box, answered the way a user would.
    GuiOptions o = options();
    // Without show_box the window opens a real QMessageBox, which the timer below answers.
    o.show_box = nullptr;
    QString title, text;
    bool pressed = false;
    QTimer answer;
    // Every 20 ms the timer accepts any modal box, recording its title and text. If there is no
    // box, it presses Install once on the visible window.
    connect(&answer, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        title = box->windowTitle();
        text = box->text();
        box->accept();
      } else if (InstallerGUI* window = shown_installer(); window && !pressed) {
        // Pressed from a slot of its own: the run (and its box) must not sit inside this
        // timer's slot, which Qt does not call again until it returns.
        pressed = true;
        QTimer::singleShot(0, window->install_button, &QPushButton::click);
      }
    });
    answer.start(20);
    // run_installer returns only after the run and its success box end, here with 0.
    QCOMPARE(run_installer(context_, std::move(o)), 0);
    QCOMPARE(title, QStringLiteral("Success"));
    QVERIFY(text.endsWith(QStringLiteral("http://127.0.0.1:5001/")));
    QCOMPARE(steps_.size(), size_t{4});
  }
};

}  // namespace velunor::installer

// QTEST_MAIN creates the QApplication the widgets need and runs every private slot as a test.
QTEST_MAIN(velunor::installer::InstallerGUITest)
#include "installer_gui_test.moc"
