// The macOS keyboard as the desktop backend drives it, kept out of the Objective-C++ file so
// that every build can test it: virtual key codes, modifier flags, the key events of a
// combination and the pieces that typed text is sent in.
#ifndef TAVOXA_PLATFORM_MAC_KEYBOARD_H_
#define TAVOXA_PLATFORM_MAC_KEYBOARD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavoxa::platform::mac {

// Virtual key codes of the keys we press, by the name of their kVK_ constant in the SDK's
// HIToolbox/Events.h without the prefix (ANSI_A is kVK_ANSI_A). They name key positions on an
// ANSI keyboard, not characters. desktop_macos.mm checks every value against the SDK at
// compile time.
// clang-format off
#define TAVOXA_MAC_KEY_CODES(X)                                                                 \
  X(ANSI_A, 0x00) X(ANSI_S, 0x01) X(ANSI_D, 0x02) X(ANSI_F, 0x03) X(ANSI_H, 0x04)              \
  X(ANSI_G, 0x05) X(ANSI_Z, 0x06) X(ANSI_X, 0x07) X(ANSI_C, 0x08) X(ANSI_V, 0x09)              \
  X(ANSI_B, 0x0B) X(ANSI_Q, 0x0C) X(ANSI_W, 0x0D) X(ANSI_E, 0x0E) X(ANSI_R, 0x0F)              \
  X(ANSI_Y, 0x10) X(ANSI_T, 0x11) X(ANSI_1, 0x12) X(ANSI_2, 0x13) X(ANSI_3, 0x14)              \
  X(ANSI_4, 0x15) X(ANSI_6, 0x16) X(ANSI_5, 0x17) X(ANSI_Equal, 0x18) X(ANSI_9, 0x19)          \
  X(ANSI_7, 0x1A) X(ANSI_Minus, 0x1B) X(ANSI_8, 0x1C) X(ANSI_0, 0x1D)                          \
  X(ANSI_RightBracket, 0x1E) X(ANSI_O, 0x1F) X(ANSI_U, 0x20) X(ANSI_LeftBracket, 0x21)         \
  X(ANSI_I, 0x22) X(ANSI_P, 0x23) X(ANSI_L, 0x25) X(ANSI_J, 0x26) X(ANSI_Quote, 0x27)          \
  X(ANSI_K, 0x28) X(ANSI_Semicolon, 0x29) X(ANSI_Backslash, 0x2A) X(ANSI_Comma, 0x2B)          \
  X(ANSI_Slash, 0x2C) X(ANSI_N, 0x2D) X(ANSI_M, 0x2E) X(ANSI_Period, 0x2F) X(ANSI_Grave, 0x32) \
  X(ANSI_KeypadDecimal, 0x41) X(ANSI_KeypadMultiply, 0x43) X(ANSI_KeypadPlus, 0x45)            \
  X(ANSI_KeypadClear, 0x47) X(ANSI_KeypadDivide, 0x4B) X(ANSI_KeypadEnter, 0x4C)               \
  X(ANSI_KeypadMinus, 0x4E) X(ANSI_KeypadEquals, 0x51) X(ANSI_Keypad0, 0x52)                   \
  X(ANSI_Keypad1, 0x53) X(ANSI_Keypad2, 0x54) X(ANSI_Keypad3, 0x55) X(ANSI_Keypad4, 0x56)      \
  X(ANSI_Keypad5, 0x57) X(ANSI_Keypad6, 0x58) X(ANSI_Keypad7, 0x59) X(ANSI_Keypad8, 0x5B)      \
  X(ANSI_Keypad9, 0x5C) X(Return, 0x24) X(Tab, 0x30) X(Space, 0x31) X(Delete, 0x33)            \
  X(Escape, 0x35) X(RightCommand, 0x36) X(Command, 0x37) X(Shift, 0x38) X(CapsLock, 0x39)      \
  X(Option, 0x3A) X(Control, 0x3B) X(RightShift, 0x3C) X(RightOption, 0x3D)                    \
  X(RightControl, 0x3E) X(Function, 0x3F) X(F17, 0x40) X(VolumeUp, 0x48) X(VolumeDown, 0x49)   \
  X(Mute, 0x4A) X(F18, 0x4F) X(F19, 0x50) X(F20, 0x5A) X(F5, 0x60) X(F6, 0x61) X(F7, 0x62)     \
  X(F3, 0x63) X(F8, 0x64) X(F9, 0x65) X(F11, 0x67) X(F13, 0x69) X(F16, 0x6A) X(F14, 0x6B)      \
  X(F10, 0x6D) X(F12, 0x6F) X(F15, 0x71) X(Help, 0x72) X(Home, 0x73) X(PageUp, 0x74)           \
  X(ForwardDelete, 0x75) X(F4, 0x76) X(End, 0x77) X(F2, 0x78) X(PageDown, 0x79) X(F1, 0x7A)    \
  X(LeftArrow, 0x7B) X(RightArrow, 0x7C) X(DownArrow, 0x7D) X(UpArrow, 0x7E)
// clang-format on

namespace vk {
#define TAVOXA_MAC_KEY_CONSTANT(name, value) inline constexpr std::uint16_t name = value;
TAVOXA_MAC_KEY_CODES(TAVOXA_MAC_KEY_CONSTANT)
#undef TAVOXA_MAC_KEY_CONSTANT
}  // namespace vk

// Event flags that a held modifier sets (the kCGEventFlagMask constants; checked in
// desktop_macos.mm like the key codes).
inline constexpr std::uint64_t kFlagShift = 0x00020000;
inline constexpr std::uint64_t kFlagControl = 0x00040000;
inline constexpr std::uint64_t kFlagOption = 0x00080000;
inline constexpr std::uint64_t kFlagCommand = 0x00100000;
inline constexpr std::uint64_t kFlagFunction = 0x00800000;

// The flag a modifier key sets while held; 0 for any other key.
std::uint64_t modifier_flag(std::uint16_t code);

// A key, and whether shift must be held with it to give the named character ("?" is shift
// and the slash key).
struct Key {
  std::uint16_t code = 0;
  bool shifted = false;
};

// The key for a name that the desktop interface accepts: the special-key table's outputs
// (ctrl, alt, shift, command, enter, ...), other common key words (backspace, delete, home,
// pageup, f1..f20, kp_enter, ...), and single characters of the US layout, matched without
// regard to case. Throws std::invalid_argument for an empty or unknown name, with a message
// the model can act on.
Key key_for_name(std::string_view name);

// One keyboard event to post: the key, down or up, and the modifier flags it carries.
struct KeyEvent {
  std::uint16_t code = 0;
  bool down = false;
  std::uint64_t flags = 0;

  bool operator==(const KeyEvent&) const = default;
};

// The events that press `names` together: each key goes down in the order given (shift
// first for a shifted character unless the combination holds shift already), every event
// carrying the modifiers held at that moment, and all come up in reverse order; a modifier's
// own release no longer carries its flag. Throws std::invalid_argument, as key_for_name,
// before producing anything when one name is bad.
std::vector<KeyEvent> combination_events(const std::vector<std::string>& names);

// One step of typing: either a key press (a line break is the Return key, a tab the Tab key)
// or the UTF-16 text of one character, posted as the Unicode string of a key event, which
// types it whatever the keyboard layout.
struct TypingStep {
  bool is_key = false;
  std::uint16_t code = 0;
  std::u16string text;

  bool operator==(const TypingStep&) const = default;
};

// The steps that type UTF-8 `text`, one character each: "\r\n", "\n" and "\r" give Return,
// "\t" Tab, "\b" Delete (backspace); any other code point its UTF-16 units (a surrogate pair
// beyond the BMP). Invalid UTF-8 is typed as U+FFFD, one per maximal invalid sequence.
std::vector<TypingStep> typing_steps(std::string_view text);

}  // namespace tavoxa::platform::mac

#endif  // TAVOXA_PLATFORM_MAC_KEYBOARD_H_
