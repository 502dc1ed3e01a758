/*
 * Provides X displays of a requested size for the desktop tests, and a client that records the
 * input those displays deliver. test_display keeps one Server per size in a function-local map. It
 * starts Xvfb on the first request and reads the display number that Xvfb writes to a stdout pipe;
 * if that fails, it falls back to $DISPLAY when that server's default screen has the same size.
 * EventRecorder opens its own connection, maps a full-screen window, takes the focus, paints the
 * marker quarter and then discards the events list from startup. events() and text() both drain
 * the connection first, turning pending X events into strings, and each returns and empties only
 * its own buffer.
 */
#include "platform/desktop_test_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// poll, kill: this helper runs its own X server (Xvfb) and waits on its ready signal.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "tavoxa/platform/process.h"

namespace tavoxa::testing {
namespace {

// Holds one Xvfb child and either its display name or the reason it could not be had. After
// start_xvfb, exactly one of name and why_not is non-empty.
struct Server {
  Server() = default;
  Server(Server&&) = default;
  // Ends the server politely, so it removes its socket and lock file.
  ~Server() {
    // A Server whose spawn failed has no process, so nothing is signalled; wait() after SIGTERM
    // reaps the child.
    if (process && process->pid() > 0) {
      process->kill(SIGTERM);
      process->wait();
    }
  }
  std::optional<platform::Process> process;
  std::string name;
  std::string why_not;
};

// Starts Xvfb on a display number it picks itself (-displayfd) and waits until it is ready.
Server start_xvfb(int width, int height) {
  Server server;
  try {
    // -displayfd 1 makes Xvfb pick a free display number and write it to fd 1, which is the pipe
    // read below. The screen argument is built as, for example, 1280x800x24.
    server.process.emplace(platform::Process::spawn(
        {.argv = {"Xvfb", "-displayfd", "1", "-screen", "0",
                  std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset",
                  "-nolisten", "tcp"},
         .stdin_mode = platform::Stdio::kNull,
         .stdout_mode = platform::Stdio::kPipe,
         .stderr_mode = platform::Stdio::kNull}));
  } catch (const std::exception& e) {
    server.why_not = std::string("Xvfb cannot be started: ") + e.what();
    return server;
  }
  std::string number;
  const int fd = server.process->stdout_fd().get();
  // Reads one byte at a time up to the newline, each read guarded by a 20-second poll. A server
  // that stays silent or closes its stdout (read returns 0) makes this give up instead of hanging.
  while (number.empty() || number.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 20'000) <= 0 || ::read(fd, &c, 1) != 1) {
      server.process.reset();
      // Without a name this Server counts as failed; test_display then tries $DISPLAY.
      server.why_not = "Xvfb did not report a display";
      return server;
    }
    number += c;
  }
  // Drops the newline, so a report of "99\n" gives the name ":99".
  number.pop_back();
  server.name = ":" + number;
  return server;
}

// Size of the default screen of the named display, or {0, 0} when it cannot be opened. It uses its
// own short-lived connection.
std::pair<int, int> size_of(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return {0, 0};
  std::pair<int, int> size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  XCloseDisplay(d);
  return size;
}

// Encodes a code point by its range: one byte below 0x80, two below 0x800, three below 0x10000,
// otherwise four. For example, 0x100 gives 0xC4 0x80, since 0x100 >> 6 is 4 and 0x100 & 0x3f is 0.
std::string utf8(unsigned long cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace

std::optional<std::string> test_display(int width, int height, std::string* why_not) {
  // Started at first use and ended when the test program exits.
  static std::map<std::pair<int, int>, Server> servers;
  // A size whose start failed is still stored, so Xvfb is tried at most once per size per run;
  // only $DISPLAY is rechecked on later calls.
  auto it = servers.find({width, height});
  if (it == servers.end())
    it = servers.emplace(std::pair{width, height}, start_xvfb(width, height)).first;
  // Our own Xvfb takes precedence over $DISPLAY whenever it started.
  if (!it->second.name.empty()) return it->second.name;
  const char* display = std::getenv("DISPLAY");
  // $DISPLAY is used only when it is set, non-empty and exactly the requested size; a 1920x1080
  // server does not serve a 1280x800 request.
  if (display != nullptr && *display != '\0' && size_of(display) == std::pair{width, height}) {
    return std::string(display);
  }
  // The reason joins the start failure with the $DISPLAY mismatch, e.g. "Xvfb did not report a
  // display, and DISPLAY is not a 1280x800 screen".
  if (why_not != nullptr) {
    *why_not = it->second.why_not + ", and DISPLAY is not a " + std::to_string(width) + "x" +
               std::to_string(height) + " screen";
  }
  return std::nullopt;
}

// Behind a pointer, the X11 types stay out of the header. events and text accumulate between
// drains until events() or text() hands them out.
struct EventRecorder::State {
  Display* display = nullptr;
  Window window = 0;
  std::vector<std::string> events;
  std::string text;
};

EventRecorder::EventRecorder(const std::string& name) : state_(std::make_unique<State>()) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open " + name);
  state_->display = d;
  const int screen = DefaultScreen(d);
  const int width = DisplayWidth(d, screen);
  const int height = DisplayHeight(d, screen);
  XSetWindowAttributes attributes{};
  // override_redirect keeps a window manager from placing or decorating the window, so it covers
  // the screen from 0,0.
  attributes.override_redirect = True;
  attributes.background_pixel = kBackground;
  // StructureNotifyMask delivers the MapNotify awaited below; expose events fall to drain's
  // default case.
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                          StructureNotifyMask | ExposureMask;
  Window w =
      XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  state_->window = w;
  XMapRaised(d, w);
  XEvent event;
  // Waits for the map, because setting the input focus on a window that is not yet viewable fails
  // with BadMatch.
  do {
    XNextEvent(d, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, kMarker);
  // Fills from the centre to the far corner; width - width / 2 covers an odd pixel, so width 1025
  // gives x 512 and a 513-wide rectangle.
  XFillRectangle(d, w, gc, width / 2, height / 2, width - width / 2, height - height / 2);
  XFreeGC(d, gc);
  // XSync gets the drawing and focus done before drain consumes the startup events; clearing the
  // event list afterwards means the first events() reports only later input.
  XSync(d, False);
  drain();
  state_->events.clear();
}

EventRecorder::~EventRecorder() {
  // The window is destroyed before the connection that owns it is closed.
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
}

void EventRecorder::drain() {
  Display* d = state_->display;
  // The round trip brings events the server has already generated into the local queue, so
  // XPending then counts them without blocking.
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    switch (event.type) {
      case MappingNotify:
        // Refreshes Xlib's cached keymap so later keycode lookups follow a changed layout.
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        // Group 0, level 0 is the unshifted keysym, so Shift+a records "down a"; XLookupString
        // below applies the modifiers for the typed text.
        const KeySym base = XkbKeycodeToKeysym(d, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
        const char* name = XKeysymToString(base);
        state_->events.push_back((event.type == KeyPress ? "down " : "up ") +
                                 std::string(name != nullptr ? name : "?"));
        if (event.type == KeyPress) {
          char buffer[16];
          KeySym typed = NoSymbol;
          XLookupString(&event.xkey, buffer, sizeof buffer, &typed, nullptr);
          // Keysyms 0x20 to 0xff are Latin-1 and equal their code points; keysyms from 0x01000000
          // carry a Unicode code point in their low bits. Return, modifiers and other keysyms add
          // no text.
          if (typed >= 0x20 && typed < 0x100) state_->text += utf8(typed);
          if (typed >= 0x01000000 && typed < 0x01110000) state_->text += utf8(typed - 0x01000000);
        }
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        // x_root and y_root are screen coordinates; they equal window coordinates here because the
        // window sits at 0,0.
        state_->events.push_back((event.type == ButtonPress ? "press " : "release ") +
                                 std::to_string(event.xbutton.button) + " at " +
                                 std::to_string(event.xbutton.x_root) + "," +
                                 std::to_string(event.xbutton.y_root));
        break;
      default:
        break;
    }
  }
}

std::vector<std::string> EventRecorder::events() {
  drain();
  // Hands out the list and leaves it empty, so each event is returned once.
  return std::exchange(state_->events, {});
}

std::string EventRecorder::text() {
  drain();
  return std::exchange(state_->text, {});
}

std::pair<int, int> EventRecorder::pointer() {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // Asked on the root window so the position is in screen coordinates; the other outputs are
  // unused.
  XQueryPointer(state_->display, DefaultRootWindow(state_->display), &root, &child, &x, &y, &wx,
                &wy, &mask);
  return {x, y};
}

}  // namespace tavoxa::testing
