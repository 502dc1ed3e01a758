// Desktop automation on X11: XTest for pointer, buttons and keys; XShm (else XGetImage) for
// the screen. X11 headers stay in this file: they define macros such as None and Status.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/desktop.h"

namespace tavoxa::platform {
namespace {

// Xlib's default error handler ends the process. Ours records the error code instead; the
// calls that can fail (XShmAttach, XChangeKeyboardMapping) check it after a round trip.
std::atomic<int> g_last_x_error{0};

int record_x_error(Display*, XErrorEvent* event) {
  g_last_x_error.store(event->error_code);
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_x_error); });
}

std::string lower(std::string_view text) { return lower_ascii(text); }

// Words a model commonly writes for keys whose X names differ, and the outputs of the
// special-key table.
const std::map<std::string, KeySym>& key_aliases() {
  static const std::map<std::string, KeySym> aliases = {
      {"ctrl", XK_Control_L},
      {"control", XK_Control_L},
      {"ctrl_l", XK_Control_L},
      {"ctrl_r", XK_Control_R},
      {"alt", XK_Alt_L},
      {"option", XK_Alt_L},
      {"shift", XK_Shift_L},
      {"command", XK_Super_L},
      {"cmd", XK_Super_L},
      {"super", XK_Super_L},
      {"win", XK_Super_L},
      {"meta", XK_Meta_L},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"esc", XK_Escape},
      {"escape", XK_Escape},
      {"tab", XK_Tab},
      {"space", XK_space},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"del", XK_Delete},
      {"insert", XK_Insert},
      {"ins", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Prior},
      {"page_up", XK_Prior},
      {"pgup", XK_Prior},
      {"pagedown", XK_Next},
      {"page_down", XK_Next},
      {"pgdn", XK_Next},
      {"capslock", XK_Caps_Lock},
      {"caps_lock", XK_Caps_Lock},
      {"printscreen", XK_Print},
      {"print", XK_Print},
      {"menu", XK_Menu},
      {"plus", XK_plus},
      {"minus", XK_minus},
  };
  return aliases;
}

// Every named keysym, by lower-cased name, so "kp_enter", "f13" or "scroll_lock" match their
// X names (KP_Enter, F13, Scroll_Lock) without regard to case.
const std::map<std::string, KeySym>& keysyms_by_name() {
  static const std::map<std::string, KeySym> names = [] {
    std::map<std::string, KeySym> table;
    auto add_range = [&table](KeySym first, KeySym last) {
      for (KeySym ks = first; ks <= last; ++ks) {
        if (const char* name = XKeysymToString(ks)) table.emplace(lower(name), ks);
      }
    };
    add_range(0x20, 0xffff);
    add_range(0x1008ff00, 0x1008ffff);  // XF86 media and launcher keys
    return table;
  }();
  return names;
}

// The keysym that types a character: Latin-1 maps to itself, everything else to the Unicode
// keysym range.
KeySym keysym_for_char(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c == '\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + c;
}

class X11Desktop final : public DesktopAutomation {
 public:
  explicit X11Desktop(Display* display) : display_(display) {
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    load_keymap();
  }

  ~X11Desktop() override {
    // Give the keycodes borrowed for untypeable characters back to the keymap.
    for (const auto& [keycode, keysym] : borrowed_) {
      (void)keysym;
      std::vector<KeySym> none(per_keycode_, NoSymbol);
      XChangeKeyboardMapping(display_, keycode, per_keycode_, none.data(), 1);
    }
    release_shm();
    XCloseDisplay(display_);
  }

  std::pair<double, double> screen_size() override {
    std::lock_guard lock(mu_);
    return {DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
  }

  void move_to(int x, int y) override {
    std::lock_guard lock(mu_);
    XTestFakeMotionEvent(display_, screen_, x, y, CurrentTime);
    XSync(display_, False);
  }

  void button_down() override { button(1, true); }
  void button_up() override { button(1, false); }

  void click(std::string_view name) override {
    unsigned int number = name == "left" ? 1 : name == "middle" ? 2 : name == "right" ? 3 : 0;
    if (number == 0)
      throw std::invalid_argument("unknown mouse button '" + std::string(name) + "'");
    button(number, true);
    button(number, false);
  }

  void double_click() override {
    for (int i = 0; i < 2; ++i) {
      button(1, true);
      button(1, false);
    }
  }

  void press_keys(const std::vector<std::string>& names) override {
    std::lock_guard lock(mu_);
    // Resolve every name before a key goes down, so a bad name presses nothing.
    std::vector<KeySym> keysyms;
    keysyms.reserve(names.size());
    for (const std::string& name : names) keysyms.push_back(keysym_for_name(name));
    std::vector<KeyCode> down;
    bool shift_down = false;
    for (KeySym ks : keysyms) {
      const Key key = key_for(ks);
      // A symbol on the shifted level ("ctrl+?") needs shift held, unless the combination
      // already holds it.
      if (key.shifted && !shift_down) {
        down.push_back(shift_keycode());
        shift_down = true;
      }
      if (ks == XK_Shift_L || ks == XK_Shift_R) shift_down = true;
      down.push_back(key.keycode);
    }
    for (KeyCode kc : down) XTestFakeKeyEvent(display_, kc, True, CurrentTime);
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
      XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    }
    XSync(display_, False);
  }

  std::size_t type_text(std::string_view text, std::chrono::milliseconds interval,
                        std::stop_token stop) override {
    std::lock_guard lock(mu_);
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
      const size_t at = pos;
      const KeySym ks = keysym_for_char(next_code_point(text, pos));
      if (!first && interval.count() > 0) {
        if (!wait_unless_stopped(interval, stop)) return at;
      } else if (stop.stop_requested()) {
        return at;
      }
      first = false;
      const Key key = key_for(ks);
      if (key.shifted) XTestFakeKeyEvent(display_, shift_keycode(), True, CurrentTime);
      XTestFakeKeyEvent(display_, key.keycode, True, CurrentTime);
      XTestFakeKeyEvent(display_, key.keycode, False, CurrentTime);
      if (key.shifted) XTestFakeKeyEvent(display_, shift_keycode(), False, CurrentTime);
      XSync(display_, False);
    }
    return text.size();
  }

  std::pair<double, double> pointer_position() override {
    std::lock_guard lock(mu_);
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, root_, &root_return, &child, &x, &y, &wx, &wy, &mask)) {
      throw std::runtime_error("the pointer is on another screen");
    }
    return {x, y};
  }

  std::optional<std::chrono::milliseconds> time_since_input() override {
    std::lock_guard lock(mu_);
    // The screen saver's idle counter restarts at every input event, XTest's included.
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return std::nullopt;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::chrono::milliseconds> idle;
    if (XScreenSaverQueryInfo(display_, root_, info)) idle = std::chrono::milliseconds(info->idle);
    XFree(info);
    return idle;
  }

  Image capture() override {
    std::lock_guard lock(mu_);
    const int width = DisplayWidth(display_, screen_);
    const int height = DisplayHeight(display_, screen_);
    if (XImage* image = shm_capture(width, height)) return to_image(image);
    XImage* image = XGetImage(display_, root_, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) throw std::runtime_error("the X server refused to capture the screen");
    try {
      Image out = to_image(image);
      XDestroyImage(image);
      return out;
    } catch (...) {
      XDestroyImage(image);
      throw;
    }
  }

 private:
  struct Key {
    KeyCode keycode;
    bool shifted;
  };

  void button(unsigned int number, bool press) {
    std::lock_guard lock(mu_);
    XTestFakeButtonEvent(display_, number, press ? True : False, CurrentTime);
    XSync(display_, False);
  }

  KeySym keysym_for_name(const std::string& name) const {
    if (name.empty()) {
      throw std::invalid_argument("empty key name (the '+' key is named \"plus\")");
    }
    size_t pos = 0;
    const char32_t c = next_code_point(name, pos);
    if (pos == name.size()) return keysym_for_char(c);  // one character
    const std::string key = lower(name);
    if (auto it = key_aliases().find(key); it != key_aliases().end()) return it->second;
    if (auto it = keysyms_by_name().find(key); it != keysyms_by_name().end()) return it->second;
    throw std::invalid_argument("unknown key name '" + name + "'");
  }

  void load_keymap() {
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_),
                                      max_keycode_ - min_keycode_ + 1, &per_keycode_);
    if (map == nullptr) throw std::runtime_error("cannot read the X keyboard map");
    keymap_.assign(map, map + (max_keycode_ - min_keycode_ + 1) * per_keycode_);
    XFree(map);
  }

  KeySym keymap_at(int keycode, int level) const {
    if (level >= per_keycode_) return NoSymbol;
    return keymap_[(keycode - min_keycode_) * per_keycode_ + level];
  }

  KeyCode shift_keycode() {
    KeyCode kc = XKeysymToKeycode(display_, XK_Shift_L);
    if (kc == 0) throw std::runtime_error("the keyboard map has no shift key");
    return kc;
  }

  // The key (and level) that produces `ks`, binding a spare keycode when the map has none.
  Key key_for(KeySym ks) {
    for (int level = 0; level < 2; ++level) {
      for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
        if (keymap_at(kc, level) == ks) return {static_cast<KeyCode>(kc), level == 1};
      }
    }
    return {borrow_keycode(ks), false};
  }

  // Binds `ks` to a keycode that carries no symbol, the way X typing tools reach characters
  // the layout lacks. Bindings stay until this object is destroyed, because a client reads the
  // map only when it handles the key event; when the spare keycodes run out, the least
  // recently bound one is reused.
  KeyCode borrow_keycode(KeySym ks) {
    if (spare_.empty()) {
      for (int kc = max_keycode_; kc >= min_keycode_; --kc) {
        bool empty = true;
        for (int level = 0; level < per_keycode_; ++level)
          empty &= keymap_at(kc, level) == NoSymbol;
        if (empty) spare_.push_back(static_cast<KeyCode>(kc));
      }
      if (spare_.empty()) throw std::runtime_error("no free keycode to type this character");
    }
    const KeyCode kc = spare_[next_spare_ % spare_.size()];
    ++next_spare_;
    std::vector<KeySym> syms(per_keycode_, NoSymbol);
    syms[0] = ks;
    if (per_keycode_ > 1) syms[1] = ks;
    g_last_x_error.store(0);
    XChangeKeyboardMapping(display_, kc, per_keycode_, syms.data(), 1);
    XSync(display_, False);
    if (g_last_x_error.load() != 0) throw std::runtime_error("the X server refused a key binding");
    std::copy(syms.begin(), syms.end(), keymap_.begin() + (kc - min_keycode_) * per_keycode_);
    borrowed_[kc] = ks;
    return kc;
  }

  // XShm into one segment that lives as long as this object: creating it per capture costs
  // more than the capture. nullptr when shared memory is not usable (a remote display).
  XImage* shm_capture(int width, int height) {
    if (shm_failed_) return nullptr;
    if (shm_image_ != nullptr && (shm_image_->width != width || shm_image_->height != height)) {
      release_shm();
    }
    if (shm_image_ == nullptr && !create_shm(width, height)) {
      shm_failed_ = true;
      return nullptr;
    }
    g_last_x_error.store(0);
    if (!XShmGetImage(display_, root_, shm_image_, 0, 0, AllPlanes) || g_last_x_error.load() != 0) {
      return nullptr;
    }
    return shm_image_;
  }

  bool create_shm(int width, int height) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(display_, &major, &minor, &pixmaps)) return false;
    Visual* visual = DefaultVisual(display_, screen_);
    const int depth = DefaultDepth(display_, screen_);
    XImage* image =
        XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_info_, width, height);
    if (image == nullptr) return false;
    shm_info_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      XDestroyImage(image);
      return false;
    }
    shm_info_.shmaddr = image->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    shm_info_.readOnly = False;
    g_last_x_error.store(0);
    const bool attached = shm_info_.shmaddr != reinterpret_cast<char*>(-1) &&
                          XShmAttach(display_, &shm_info_) &&
                          (XSync(display_, False), g_last_x_error.load() == 0);
    // Marked for removal at once: the segment goes when the last attachment does, even if
    // this process dies.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm_info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_info_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      return false;
    }
    shm_image_ = image;
    return true;
  }

  void release_shm() {
    if (shm_image_ == nullptr) return;
    XShmDetach(display_, &shm_info_);
    XSync(display_, False);
    shmdt(shm_info_.shmaddr);
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }

  static Image to_image(XImage* image) {
    const bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff;
    if (bgrx) {
      // Copied straight into the vector: zero-filling 16 MB first would double the cost.
      Image out;
      out.width = image->width;
      out.height = image->height;
      out.format = PixelFormat::kBgrx32;
      out.stride = static_cast<size_t>(image->bytes_per_line);
      const auto* data = reinterpret_cast<const std::uint8_t*>(image->data);
      out.pixels.assign(data, data + out.stride * image->height);
      return out;
    }
    // Any other visual: the slow, general path through the masks.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      if (mask == 0) return std::uint8_t{0};
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    Image out = Image::blank(image->width, image->height, PixelFormat::kRgb24);
    for (int y = 0; y < image->height; ++y) {
      std::uint8_t* o = out.row(y);
      for (int x = 0; x < image->width; ++x, o += 3) {
        const unsigned long p = XGetPixel(image, x, y);
        o[0] = channel(p, image->red_mask);
        o[1] = channel(p, image->green_mask);
        o[2] = channel(p, image->blue_mask);
      }
    }
    return out;
  }

  std::mutex mu_;
  Display* display_;  // guarded by mu_
  int screen_ = 0;
  Window root_ = 0;
  int min_keycode_ = 0;
  int max_keycode_ = 0;
  int per_keycode_ = 0;
  std::vector<KeySym> keymap_;
  std::vector<KeyCode> spare_;
  size_t next_spare_ = 0;
  std::map<KeyCode, KeySym> borrowed_;
  XShmSegmentInfo shm_info_{};
  XImage* shm_image_ = nullptr;
  bool shm_failed_ = false;
};

}  // namespace

std::unique_ptr<DesktopAutomation> make_x11_desktop(const char* display_name) {
  install_error_handler();
  const char* shown = display_name != nullptr ? display_name : std::getenv("DISPLAY");
  if (shown == nullptr || *shown == '\0') {
    throw std::runtime_error("no X display is set (DISPLAY is empty)");
  }
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) throw std::runtime_error(std::string("cannot open X display ") + shown);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    throw std::runtime_error(std::string("X display ") + shown + " lacks the XTEST extension");
  }
  try {
    return std::make_unique<X11Desktop>(display);
  } catch (...) {
    XCloseDisplay(display);
    throw;
  }
}

std::unique_ptr<DesktopAutomation> make_default_desktop() {
  try {
    return make_x11_desktop(nullptr);
  } catch (const std::exception& e) {
    return make_unavailable_desktop(std::string("desktop control is unavailable: ") + e.what());
  }
}

}  // namespace tavoxa::platform
