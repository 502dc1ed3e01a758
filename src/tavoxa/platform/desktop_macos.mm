// Desktop automation on macOS with CoreGraphics events and display capture. Positions and the
// screen size are in points, the unit CoreGraphics events use.
//
// Not compiled or tested on the Linux build machines; written from Apple's CoreGraphics
// documentation. Needs the Accessibility and Screen Recording permissions for the host app.
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "tavoxa/common/stop.h"
#include "tavoxa/platform/desktop.h"

namespace tavoxa::platform {
namespace {

// Virtual key codes of the names the tool sends (ANSI layout for characters).
const std::map<std::string, CGKeyCode>& key_codes() {
  static const std::map<std::string, CGKeyCode> codes = {
      {"command", kVK_Command},
      {"cmd", kVK_Command},
      {"ctrl", kVK_Control},
      {"control", kVK_Control},
      {"alt", kVK_Option},
      {"option", kVK_Option},
      {"shift", kVK_Shift},
      {"fn", kVK_Function},
      {"enter", kVK_Return},
      {"return", kVK_Return},
      {"tab", kVK_Tab},
      {"esc", kVK_Escape},
      {"escape", kVK_Escape},
      {"space", kVK_Space},
      {"up", kVK_UpArrow},
      {"down", kVK_DownArrow},
      {"left", kVK_LeftArrow},
      {"right", kVK_RightArrow},
      {"backspace", kVK_Delete},
      {"delete", kVK_ForwardDelete},
      {"home", kVK_Home},
      {"end", kVK_End},
      {"pageup", kVK_PageUp},
      {"page_up", kVK_PageUp},
      {"pagedown", kVK_PageDown},
      {"page_down", kVK_PageDown},
      {"capslock", kVK_CapsLock},
      {"f1", kVK_F1},
      {"f2", kVK_F2},
      {"f3", kVK_F3},
      {"f4", kVK_F4},
      {"f5", kVK_F5},
      {"f6", kVK_F6},
      {"f7", kVK_F7},
      {"f8", kVK_F8},
      {"f9", kVK_F9},
      {"f10", kVK_F10},
      {"f11", kVK_F11},
      {"f12", kVK_F12},
      {"f13", kVK_F13},
      {"f14", kVK_F14},
      {"f15", kVK_F15},
      {"f16", kVK_F16},
      {"f17", kVK_F17},
      {"f18", kVK_F18},
      {"f19", kVK_F19},
      {"f20", kVK_F20},
      {"a", kVK_ANSI_A},
      {"b", kVK_ANSI_B},
      {"c", kVK_ANSI_C},
      {"d", kVK_ANSI_D},
      {"e", kVK_ANSI_E},
      {"f", kVK_ANSI_F},
      {"g", kVK_ANSI_G},
      {"h", kVK_ANSI_H},
      {"i", kVK_ANSI_I},
      {"j", kVK_ANSI_J},
      {"k", kVK_ANSI_K},
      {"l", kVK_ANSI_L},
      {"m", kVK_ANSI_M},
      {"n", kVK_ANSI_N},
      {"o", kVK_ANSI_O},
      {"p", kVK_ANSI_P},
      {"q", kVK_ANSI_Q},
      {"r", kVK_ANSI_R},
      {"s", kVK_ANSI_S},
      {"t", kVK_ANSI_T},
      {"u", kVK_ANSI_U},
      {"v", kVK_ANSI_V},
      {"w", kVK_ANSI_W},
      {"x", kVK_ANSI_X},
      {"y", kVK_ANSI_Y},
      {"z", kVK_ANSI_Z},
      {"0", kVK_ANSI_0},
      {"1", kVK_ANSI_1},
      {"2", kVK_ANSI_2},
      {"3", kVK_ANSI_3},
      {"4", kVK_ANSI_4},
      {"5", kVK_ANSI_5},
      {"6", kVK_ANSI_6},
      {"7", kVK_ANSI_7},
      {"8", kVK_ANSI_8},
      {"9", kVK_ANSI_9},
      {"-", kVK_ANSI_Minus},
      {"=", kVK_ANSI_Equal},
      {"[", kVK_ANSI_LeftBracket},
      {"]", kVK_ANSI_RightBracket},
      {";", kVK_ANSI_Semicolon},
      {"'", kVK_ANSI_Quote},
      {",", kVK_ANSI_Comma},
      {".", kVK_ANSI_Period},
      {"/", kVK_ANSI_Slash},
      {"\\", kVK_ANSI_Backslash},
      {"`", kVK_ANSI_Grave},
      {"plus", kVK_ANSI_KeypadPlus},
  };
  return codes;
}

CGEventFlags modifier_flag(CGKeyCode code) {
  switch (code) {
    case kVK_Command:
      return kCGEventFlagMaskCommand;
    case kVK_Control:
      return kCGEventFlagMaskControl;
    case kVK_Option:
      return kCGEventFlagMaskAlternate;
    case kVK_Shift:
      return kCGEventFlagMaskShift;
    case kVK_Function:
      return kCGEventFlagMaskSecondaryFn;
    default:
      return 0;
  }
}

// Owns one CoreFoundation object.
template <typename T>
struct Cf {
  T ref;
  explicit Cf(T r) : ref(r) {}
  ~Cf() {
    if (ref) CFRelease(ref);
  }
  Cf(const Cf&) = delete;
  Cf& operator=(const Cf&) = delete;
};

void post(CGEventRef event) {
  if (event == nullptr) throw std::runtime_error("the system refused to create an input event");
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

// UTF-8 to UTF-16, one code point per element group.
std::u16string utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (extra > 0 && i + extra >= text.size()) extra = 0;
    char32_t cp = extra ? c & (0x3f >> extra) : c;
    for (int k = 1; k <= extra; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (cp >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// How many bytes of `text` the first `count` UTF-16 units came from, stepping through it the
// way utf16() does (surrogate pairs are never split).
std::size_t source_bytes(std::string_view text, const std::u16string& units, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (extra > 0 && pos + extra >= text.size()) extra = 0;
    pos += extra + 1;
    if (units[i] >= 0xd800 && units[i] < 0xdc00) ++i;
  }
  return pos;
}

class MacDesktop final : public DesktopAutomation {
 public:
  std::pair<double, double> screen_size() override {
    const CGRect bounds = CGDisplayBounds(CGMainDisplayID());
    return {bounds.size.width, bounds.size.height};
  }

  void move_to(int x, int y) override {
    // While the button is held the move is a drag, or applications see no drag at all.
    const CGEventType type = left_down_ ? kCGEventLeftMouseDragged : kCGEventMouseMoved;
    post(CGEventCreateMouseEvent(nullptr, type, CGPointMake(x, y), kCGMouseButtonLeft));
  }

  void button_down() override {
    post(CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseDown, location(), kCGMouseButtonLeft));
    left_down_ = true;
  }

  void button_up() override {
    post(CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseUp, location(), kCGMouseButtonLeft));
    left_down_ = false;
  }

  void click(std::string_view button) override {
    if (button == "left") {
      clicks(kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGMouseButtonLeft, 1);
    } else if (button == "right") {
      clicks(kCGEventRightMouseDown, kCGEventRightMouseUp, kCGMouseButtonRight, 1);
    } else if (button == "middle") {
      clicks(kCGEventOtherMouseDown, kCGEventOtherMouseUp, kCGMouseButtonCenter, 1);
    } else {
      throw std::invalid_argument("unknown mouse button '" + std::string(button) + "'");
    }
  }

  void double_click() override {
    clicks(kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGMouseButtonLeft, 1);
    clicks(kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGMouseButtonLeft, 2);
  }

  void press_keys(const std::vector<std::string>& names) override {
    std::vector<CGKeyCode> codes;
    for (const std::string& name : names) {
      if (name.empty()) {
        throw std::invalid_argument("empty key name (the '+' key is named \"plus\")");
      }
      std::string key = name;
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto it = key_codes().find(key);
      if (it == key_codes().end()) throw std::invalid_argument("unknown key name '" + name + "'");
      codes.push_back(it->second);
    }
    CGEventFlags flags = 0;
    std::size_t down = 0;
    try {
      for (CGKeyCode code : codes) {
        flags |= modifier_flag(code);
        key(code, true, flags);
        ++down;
      }
    } catch (...) {
      // Whatever went down comes up again before the failure is reported.
      for (std::size_t i = down; i-- > 0;) {
        try {
          key(codes[i], false, flags);
        } catch (...) {
        }
      }
      throw;
    }
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
      key(*it, false, flags);
      flags &= ~modifier_flag(*it);
    }
  }

  std::size_t type_text(std::string_view text, std::chrono::milliseconds interval,
                        std::stop_token stop) override {
    // The Unicode-string keyboard event types any character, whatever the layout.
    const std::u16string units = utf16(text);
    for (size_t i = 0; i < units.size();) {
      const size_t n = (units[i] >= 0xd800 && units[i] < 0xdc00 && i + 1 < units.size()) ? 2 : 1;
      if (i > 0 && interval.count() > 0) {
        if (!wait_unless_stopped(interval, stop)) return source_bytes(text, units, i);
      } else if (stop.stop_requested()) {
        return source_bytes(text, units, i);
      }
      for (bool down : {true, false}) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, 0, down);
        if (event == nullptr) throw std::runtime_error("the system refused to create a key event");
        CGEventKeyboardSetUnicodeString(event, n, reinterpret_cast<const UniChar*>(&units[i]));
        post(event);
      }
      i += n;
    }
    return text.size();
  }

  std::pair<double, double> pointer_position() override {
    const CGPoint p = location();
    return {p.x, p.y};
  }

  Image capture() override {
    const CGDirectDisplayID display = CGMainDisplayID();
    Cf<CGImageRef> shot(CGDisplayCreateImage(display));
    if (shot.ref == nullptr) {
      throw std::runtime_error("the screen cannot be captured (Screen Recording permission?)");
    }
    // Drawn into a bitmap of the screen's size in points, so pixels and pointer positions
    // share one space on Retina displays.
    const CGRect bounds = CGDisplayBounds(display);
    Image image = Image::blank(static_cast<int>(bounds.size.width),
                               static_cast<int>(bounds.size.height), PixelFormat::kBgrx32);
    Cf<CGColorSpaceRef> space(CGColorSpaceCreateDeviceRGB());
    Cf<CGContextRef> context(
        CGBitmapContextCreate(image.pixels.data(), image.width, image.height, 8, image.stride,
                              space.ref, kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little));
    if (context.ref == nullptr) throw std::runtime_error("cannot create a bitmap for the capture");
    CGContextSetInterpolationQuality(context.ref, kCGInterpolationHigh);
    CGContextDrawImage(context.ref, CGRectMake(0, 0, image.width, image.height), shot.ref);
    return image;
  }

 private:
  static CGPoint location() {
    Cf<CGEventRef> event(CGEventCreate(nullptr));
    if (event.ref == nullptr) throw std::runtime_error("the pointer position is unavailable");
    return CGEventGetLocation(event.ref);
  }

  static void clicks(CGEventType down, CGEventType up, CGMouseButton button, int count) {
    const CGPoint at = location();
    for (CGEventType type : {down, up}) {
      CGEventRef event = CGEventCreateMouseEvent(nullptr, type, at, button);
      if (event != nullptr) CGEventSetIntegerValueField(event, kCGMouseEventClickState, count);
      post(event);
    }
  }

  static void key(CGKeyCode code, bool down, CGEventFlags flags) {
    CGEventRef event = CGEventCreateKeyboardEvent(nullptr, code, down);
    if (event != nullptr) CGEventSetFlags(event, flags);
    post(event);
  }

  bool left_down_ = false;
};

}  // namespace

std::unique_ptr<DesktopAutomation> make_default_desktop() { return std::make_unique<MacDesktop>(); }

}  // namespace tavoxa::platform
