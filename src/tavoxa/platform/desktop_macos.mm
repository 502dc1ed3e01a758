// Desktop automation on macOS: CoreGraphics events for pointer and keys, ScreenCaptureKit for
// the screen, the privacy permissions that both need. Positions and the screen size are in
// points, the unit of CoreGraphics events. Everything that is not a call into the system
// (key table, typing steps, capture sizing, permission texts) lives in portable files that
// every build tests; this file only maps them onto Apple's API.
//
// Built for macOS 14 or later with the macOS 15 SDK; compiled with ARC.
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <CoreVideo/CoreVideo.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <libproc.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tavoxa/common/stop.h"
#include "tavoxa/common/text.h"
#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/mac_keyboard.h"
#include "tavoxa/platform/permissions.h"
#include "tavoxa/platform/screen_capture.h"

#if !__has_feature(objc_arc)
#error "desktop_macos.mm must be compiled with -fobjc-arc"
#endif

namespace tavoxa::platform {
namespace {

// The portable key table must agree with the SDK, key by key.
#define TAVOXA_CHECK_MAC_KEY(name, value) \
  static_assert(::kVK_##name == (value), "mac_keyboard.h disagrees with kVK_" #name);
TAVOXA_MAC_KEY_CODES(TAVOXA_CHECK_MAC_KEY)
#undef TAVOXA_CHECK_MAC_KEY
static_assert(mac::kFlagShift == kCGEventFlagMaskShift);
static_assert(mac::kFlagControl == kCGEventFlagMaskControl);
static_assert(mac::kFlagOption == kCGEventFlagMaskAlternate);
static_assert(mac::kFlagCommand == kCGEventFlagMaskCommand);
static_assert(mac::kFlagFunction == kCGEventFlagMaskSecondaryFn);

// How long a ScreenCaptureKit request may take before the capture fails.
constexpr auto kCaptureTimeLimit = std::chrono::seconds(10);

// Owns one CoreFoundation object (ARC does not manage CF types).
template <typename T>
class Cf final {
 public:
  explicit Cf(T ref) : ref_(ref) {}
  ~Cf() {
    if (ref_) CFRelease(ref_);
  }
  Cf(const Cf&) = delete;
  Cf& operator=(const Cf&) = delete;
  T get() const { return ref_; }

 private:
  T ref_;
};

void post(CGEventRef event) {
  if (event == nullptr) throw std::runtime_error("the system refused to create an input event");
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

std::string describe(NSError* error) {
  const char* text = error != nil ? error.localizedDescription.UTF8String : nullptr;
  return text != nullptr ? text : "no reason given";
}

bool wait_for(dispatch_semaphore_t signal) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(kCaptureTimeLimit);
  return dispatch_semaphore_wait(signal, dispatch_time(DISPATCH_TIME_NOW, nanos.count())) == 0;
}

// The shareable displays, or nil with the reason. Without the Screen Recording permission the
// request fails, which makes it the reliable test of that permission.
SCShareableContent* shareable_content(std::string& reason) {
  __block SCShareableContent* content = nil;
  __block NSError* failure = nil;
  dispatch_semaphore_t signal = dispatch_semaphore_create(0);
  // The handler runs on a queue of ScreenCaptureKit's own, never on this (waiting) thread.
  [SCShareableContent
      getShareableContentExcludingDesktopWindows:NO
                             onScreenWindowsOnly:YES
                               completionHandler:^(SCShareableContent* found, NSError* error) {
                                 content = found;
                                 failure = error;
                                 dispatch_semaphore_signal(signal);
                               }];
  if (!wait_for(signal)) {
    reason = "the system did not list the displays in time";
    return nil;
  }
  if (content == nil) reason = describe(failure);
  return content;
}

// One image from ScreenCaptureKit; the handler may come after we stopped waiting, so what it
// delivers is kept in shared state that the last owner releases.
struct PendingImage {
  std::mutex mu;
  CGImageRef image = nullptr;  // guarded by mu
  std::string error;           // guarded by mu
  ~PendingImage() {
    if (image) CGImageRelease(image);
  }
};

// The image's pixels as BGRX at its own size.
Image to_bgrx(CGImageRef shot) {
  const auto width = static_cast<int>(CGImageGetWidth(shot));
  const auto height = static_cast<int>(CGImageGetHeight(shot));
  Image image = Image::blank(width, height, PixelFormat::kBgrx32);
  Cf<CGColorSpaceRef> space(CGColorSpaceCreateWithName(kCGColorSpaceSRGB));
  const auto info = static_cast<CGBitmapInfo>(static_cast<uint32_t>(kCGImageAlphaNoneSkipFirst) |
                                              static_cast<uint32_t>(kCGBitmapByteOrder32Little));
  Cf<CGContextRef> context(CGBitmapContextCreate(image.pixels.data(), width, height, 8,
                                                 image.stride, space.get(), info));
  if (context.get() == nullptr) throw std::runtime_error("cannot create a bitmap for the capture");
  CGContextDrawImage(context.get(), CGRectMake(0, 0, width, height), shot);
  return image;
}

// The executable paths of this process and its ancestors, nearest first.
std::vector<std::string> process_ancestry() {
  std::vector<std::string> paths;
  pid_t pid = getpid();
  for (int depth = 0; pid > 0 && depth < 64; ++depth) {
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (proc_pidpath(pid, path, sizeof path) > 0) paths.emplace_back(path);
    struct kinfo_proc info {};
    size_t size = sizeof info;
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) break;
    if (info.kp_eproc.e_ppid == pid) break;
    pid = info.kp_eproc.e_ppid;
  }
  return paths;
}

// About how many bytes of `text` the first `steps` typing steps came from: one character each,
// "\r\n" as one (a byte that cannot start a character counts alone).
std::size_t source_bytes(std::string_view text, std::size_t steps) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < steps && pos < text.size(); ++i) {
    if (text.compare(pos, 2, "\r\n") == 0) {
      pos += 2;
      continue;
    }
    ++pos;
    while (pos < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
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
    // Whatever went down comes up again, also when posting an event fails halfway.
    std::vector<std::uint16_t> held;
    try {
      for (const mac::KeyEvent& key : mac::combination_events(names)) {
        CGEventRef event = CGEventCreateKeyboardEvent(nullptr, key.code, key.down);
        if (event != nullptr) CGEventSetFlags(event, static_cast<CGEventFlags>(key.flags));
        post(event);
        if (key.down) {
          held.push_back(key.code);
        } else {
          std::erase(held, key.code);
        }
      }
    } catch (...) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        if (CGEventRef up = CGEventCreateKeyboardEvent(nullptr, *it, false)) {
          CGEventPost(kCGHIDEventTap, up);
          CFRelease(up);
        }
      }
      throw;
    }
  }

  std::size_t type_text(std::string_view text, std::chrono::milliseconds interval,
                        std::stop_token stop) override {
    std::size_t done = 0;
    for (const mac::TypingStep& step : mac::typing_steps(text)) {
      if (done > 0 && interval.count() > 0) {
        if (!wait_unless_stopped(interval, stop)) return source_bytes(text, done);
      } else if (stop.stop_requested()) {
        return source_bytes(text, done);
      }
      ++done;
      for (bool down : {true, false}) {
        CGEventRef event = CGEventCreateKeyboardEvent(
            nullptr, static_cast<CGKeyCode>(step.is_key ? step.code : 0), down);
        if (event != nullptr && !step.is_key) {
          CGEventKeyboardSetUnicodeString(event, step.text.size(),
                                          reinterpret_cast<const UniChar*>(step.text.data()));
        }
        post(event);
      }
    }
    return text.size();
  }

  std::optional<std::chrono::milliseconds> time_since_input() override {
    // The combined state of every source: the person's input and posted events alike.
    const CFTimeInterval seconds =
        CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateCombinedSessionState,
                                               kCGAnyInputEventType);
    if (!(seconds >= 0)) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }

  std::pair<double, double> pointer_position() override {
    const CGPoint p = location();
    return {p.x, p.y};
  }

  Image capture() override {
    const CGDirectDisplayID main_id = CGMainDisplayID();
    const CGRect bounds = CGDisplayBounds(main_id);
    const auto [width, height] = display_size_in_points(bounds.size.width, bounds.size.height);
    SCContentFilter* filter = filter_for(main_id);
    SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
    // Asked for at its size in points; fit_capture() shrinks whatever comes back to it.
    config.width = static_cast<size_t>(width);
    config.height = static_cast<size_t>(height);
    config.pixelFormat = kCVPixelFormatType_32BGRA;
    config.showsCursor = NO;

    auto pending = std::make_shared<PendingImage>();
    dispatch_semaphore_t signal = dispatch_semaphore_create(0);
    [SCScreenshotManager captureImageWithFilter:filter
                                  configuration:config
                              completionHandler:^(CGImageRef image, NSError* error) {
                                std::lock_guard lock(pending->mu);
                                if (image != nullptr) {
                                  pending->image = CGImageRetain(image);
                                } else {
                                  pending->error = describe(error);
                                }
                                dispatch_semaphore_signal(signal);
                              }];
    if (!wait_for(signal)) {
      filter_ = nil;
      throw std::runtime_error("the screen capture did not finish in time");
    }
    std::lock_guard lock(pending->mu);
    if (pending->image == nullptr) {
      filter_ = nil;  // the display may be gone: list the displays afresh next time
      throw std::runtime_error("the screen cannot be captured: " + pending->error);
    }
    return fit_capture(to_bgrx(pending->image), width, height);
  }

  PermissionState permission(Permission which) override {
    PermissionState state{.applies = true, .granted = granted(which), .holder = holder()};
    return state;
  }

  bool request_permission(Permission which) override {
    if (which == Permission::kScreenRecording) {
      if (CGRequestScreenCaptureAccess()) return true;
    } else {
      NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @YES};
      if (AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options)) return true;
    }
    return granted(which);
  }

 private:
  // The filter for the main display, made once: listing the shareable content costs more
  // than the capture. Made again when the main display changes or a capture failed.
  SCContentFilter* filter_for(CGDirectDisplayID main_id) {
    if (filter_ != nil && filter_display_ == main_id) return filter_;
    std::string reason;
    SCShareableContent* content = shareable_content(reason);
    if (content == nil) throw std::runtime_error("the screen cannot be captured: " + reason);
    SCDisplay* display = nil;
    for (SCDisplay* candidate in content.displays) {
      if (candidate.displayID == main_id) display = candidate;
    }
    if (display == nil) throw std::runtime_error("the main display is not capturable");
    filter_ = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];
    filter_display_ = main_id;
    return filter_;
  }

  // Grants are remembered once seen; a missing one is asked about again every time, so a
  // permission turned on while the agent runs is noticed.
  bool granted(Permission which) {
    if (which == Permission::kScreenRecording) {
      if (screen_granted_.load()) return true;
      // The preflight can say no while the grant exists (a stale answer for a program that
      // moved or was rebuilt); listing the displays succeeds only with the grant.
      std::string reason;
      const bool ok = CGPreflightScreenCaptureAccess() || shareable_content(reason) != nil;
      if (ok) screen_granted_.store(true);
      return ok;
    }
    if (accessibility_granted_.load()) return true;
    NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @NO};
    const bool ok = AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options);
    if (ok) accessibility_granted_.store(true);
    return ok;
  }

  std::string holder() {
    std::call_once(holder_once_, [this] { holder_ = responsible_app_name(process_ancestry()); });
    return holder_;
  }

  static CGPoint location() {
    Cf<CGEventRef> event(CGEventCreate(nullptr));
    if (event.get() == nullptr) throw std::runtime_error("the pointer position is unavailable");
    return CGEventGetLocation(event.get());
  }

  static void clicks(CGEventType down, CGEventType up, CGMouseButton button, int count) {
    const CGPoint at = location();
    for (CGEventType type : {down, up}) {
      CGEventRef event = CGEventCreateMouseEvent(nullptr, type, at, button);
      if (event != nullptr) CGEventSetIntegerValueField(event, kCGMouseEventClickState, count);
      post(event);
    }
  }

  bool left_down_ = false;
  SCContentFilter* filter_ = nil;
  CGDirectDisplayID filter_display_ = 0;
  std::atomic<bool> screen_granted_{false};
  std::atomic<bool> accessibility_granted_{false};
  std::once_flag holder_once_;
  std::string holder_;
};

}  // namespace

std::unique_ptr<DesktopAutomation> make_default_desktop() { return std::make_unique<MacDesktop>(); }

}  // namespace tavoxa::platform
