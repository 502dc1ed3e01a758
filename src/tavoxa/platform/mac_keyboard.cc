/*
 * Turns key names and text into the macOS virtual key codes and event sequences that the desktop
 * backend posts. key_for_name first tries a single US-layout character from kCharacterKeys, then
 * the lower-cased word table that named_keys builds once. combination_events uses key_for_name to
 * order presses and releases, and modifier_flag gives the running flags each event carries.
 * typing_steps works on its own: it repairs UTF-8 text and splits it into one step per code point.
 * The only state is that lazily built table.
 */
#include "tavoxa/platform/mac_keyboard.h"

#include <cctype>
#include <map>
#include <stdexcept>

#include "tavoxa/common/text.h"

namespace tavoxa::platform::mac {
namespace {

// Key words, by lower-case name.
const std::map<std::string, std::uint16_t, std::less<>>& named_keys() {
  // Built on first call by an immediately invoked lambda; C++ makes the initialisation of a
  // function-local static happen once, even across threads. The transparent std::less<> lets find
  // take any type that compares with std::string.
  static const std::map<std::string, std::uint16_t, std::less<>> keys = [] {
    // Synonyms share a code: "cmd", "super", "win" and "meta" all press Command, "insert" presses
    // Help, "backspace" is Delete and "delete" is ForwardDelete. "plus" is the keypad plus while
    // "minus" is the main-row minus.
    std::map<std::string, std::uint16_t, std::less<>> table = {
        {"command", vk::Command},
        {"cmd", vk::Command},
        {"super", vk::Command},
        {"win", vk::Command},
        {"meta", vk::Command},
        {"ctrl", vk::Control},
        {"control", vk::Control},
        {"alt", vk::Option},
        {"option", vk::Option},
        {"shift", vk::Shift},
        {"fn", vk::Function},
        {"enter", vk::Return},
        {"return", vk::Return},
        {"kp_enter", vk::ANSI_KeypadEnter},
        {"tab", vk::Tab},
        {"esc", vk::Escape},
        {"escape", vk::Escape},
        {"space", vk::Space},
        {"up", vk::UpArrow},
        {"down", vk::DownArrow},
        {"left", vk::LeftArrow},
        {"right", vk::RightArrow},
        {"backspace", vk::Delete},
        {"delete", vk::ForwardDelete},
        {"del", vk::ForwardDelete},
        {"insert", vk::Help},
        {"help", vk::Help},
        {"home", vk::Home},
        {"end", vk::End},
        {"pageup", vk::PageUp},
        {"page_up", vk::PageUp},
        {"pgup", vk::PageUp},
        {"pagedown", vk::PageDown},
        {"page_down", vk::PageDown},
        {"pgdn", vk::PageDown},
        {"capslock", vk::CapsLock},
        {"caps_lock", vk::CapsLock},
        {"volumeup", vk::VolumeUp},
        {"volumedown", vk::VolumeDown},
        {"mute", vk::Mute},
        {"plus", vk::ANSI_KeypadPlus},
        {"minus", vk::ANSI_Minus},
        {"kp_add", vk::ANSI_KeypadPlus},
        {"kp_subtract", vk::ANSI_KeypadMinus},
        {"kp_multiply", vk::ANSI_KeypadMultiply},
        {"kp_divide", vk::ANSI_KeypadDivide},
        {"kp_decimal", vk::ANSI_KeypadDecimal},
        {"kp_equal", vk::ANSI_KeypadEquals},
    };
    // The F-key codes are not in numeric order, so they are listed rather than computed from F1.
    const std::uint16_t function_keys[] = {
        vk::F1,  vk::F2,  vk::F3,  vk::F4,  vk::F5,  vk::F6,  vk::F7,  vk::F8,  vk::F9,  vk::F10,
        vk::F11, vk::F12, vk::F13, vk::F14, vk::F15, vk::F16, vk::F17, vk::F18, vk::F19, vk::F20};
    // Index i gives the name f(i+1): i = 11 inserts "f12" for vk::F12.
    for (int i = 0; i < 20; ++i) table.emplace("f" + std::to_string(i + 1), function_keys[i]);
    const std::uint16_t keypad[] = {
        vk::ANSI_Keypad0, vk::ANSI_Keypad1, vk::ANSI_Keypad2, vk::ANSI_Keypad3, vk::ANSI_Keypad4,
        vk::ANSI_Keypad5, vk::ANSI_Keypad6, vk::ANSI_Keypad7, vk::ANSI_Keypad8, vk::ANSI_Keypad9};
    // As for the F keys: i = 3 inserts "kp_3" for vk::ANSI_Keypad3, because the keypad codes skip
    // a value between 7 and 8.
    for (int i = 0; i < 10; ++i) table.emplace("kp_" + std::to_string(i), keypad[i]);
    return table;
  }();
  return keys;
}

// The characters of the US layout: each unshifted character and the shifted one on its key.
struct CharacterKey {
  // For letters `shifted` is the upper-case form. For the space entry both fields are ' ', so a
  // space always matches as plain and never asks for shift.
  char plain;
  char shifted;
  std::uint16_t code;
};
// clang-format off
constexpr CharacterKey kCharacterKeys[] = {
    {'a', 'A', vk::ANSI_A},         {'b', 'B', vk::ANSI_B},          {'c', 'C', vk::ANSI_C},
    {'d', 'D', vk::ANSI_D},         {'e', 'E', vk::ANSI_E},          {'f', 'F', vk::ANSI_F},
    {'g', 'G', vk::ANSI_G},         {'h', 'H', vk::ANSI_H},          {'i', 'I', vk::ANSI_I},
    {'j', 'J', vk::ANSI_J},         {'k', 'K', vk::ANSI_K},          {'l', 'L', vk::ANSI_L},
    {'m', 'M', vk::ANSI_M},         {'n', 'N', vk::ANSI_N},          {'o', 'O', vk::ANSI_O},
    {'p', 'P', vk::ANSI_P},         {'q', 'Q', vk::ANSI_Q},          {'r', 'R', vk::ANSI_R},
    {'s', 'S', vk::ANSI_S},         {'t', 'T', vk::ANSI_T},          {'u', 'U', vk::ANSI_U},
    {'v', 'V', vk::ANSI_V},         {'w', 'W', vk::ANSI_W},          {'x', 'X', vk::ANSI_X},
    {'y', 'Y', vk::ANSI_Y},         {'z', 'Z', vk::ANSI_Z},          {'1', '!', vk::ANSI_1},
    {'2', '@', vk::ANSI_2},         {'3', '#', vk::ANSI_3},          {'4', '$', vk::ANSI_4},
    {'5', '%', vk::ANSI_5},         {'6', '^', vk::ANSI_6},          {'7', '&', vk::ANSI_7},
    {'8', '*', vk::ANSI_8},         {'9', '(', vk::ANSI_9},          {'0', ')', vk::ANSI_0},
    {'-', '_', vk::ANSI_Minus},     {'=', '+', vk::ANSI_Equal},      {'[', '{', vk::ANSI_LeftBracket},
    {']', '}', vk::ANSI_RightBracket}, {';', ':', vk::ANSI_Semicolon}, {'\'', '"', vk::ANSI_Quote},
    {',', '<', vk::ANSI_Comma},     {'.', '>', vk::ANSI_Period},     {'/', '?', vk::ANSI_Slash},
    {'\\', '|', vk::ANSI_Backslash}, {'`', '~', vk::ANSI_Grave},     {' ', ' ', vk::Space},
};
// clang-format on

TypingStep key_step(std::uint16_t code) { return TypingStep{.is_key = true, .code = code}; }

}  // namespace

// Left and right variants of a modifier share one flag. CapsLock and every non-modifier give 0, so
// they never change the flags of a combination.
std::uint64_t modifier_flag(std::uint16_t code) {
  switch (code) {
    case vk::Command:
    case vk::RightCommand:
      return kFlagCommand;
    case vk::Control:
    case vk::RightControl:
      return kFlagControl;
    case vk::Option:
    case vk::RightOption:
      return kFlagOption;
    case vk::Shift:
    case vk::RightShift:
      return kFlagShift;
    case vk::Function:
      return kFlagFunction;
    default:
      return 0;
  }
}

// A one-character name is looked up in kCharacterKeys, checking each entry's plain character
// before its shifted one. "?" gives {ANSI_Slash, shifted}, "+" gives {ANSI_Equal, shifted}, and
// "A" gives the a key unshifted. Longer names, and single characters not in the array, go to the
// word table.
Key key_for_name(std::string_view name) {
  if (name.empty()) {
    throw std::invalid_argument("empty key name (the '+' key is named \"plus\")");
  }
  if (name.size() == 1) {
    for (const CharacterKey& key : kCharacterKeys) {
      if (name[0] == key.plain) return Key{.code = key.code};
      if (name[0] == key.shifted) {
        // Letters are matched without regard to case: "A" is the a key, not shift+a.
        const bool letter = std::isalpha(static_cast<unsigned char>(key.plain)) != 0;
        return Key{.code = key.code, .shifted = !letter};
      }
    }
  }
  // Lower-casing makes word names case-insensitive: "PageUp" and "PAGEUP" both find "pageup".
  const auto it = named_keys().find(lower_ascii(name));
  if (it == named_keys().end()) {
    throw std::invalid_argument("unknown key name '" + std::string(name) + "'");
  }
  return Key{.code = it->second};
}

// Every name is resolved before any event is built, so a bad name throws with nothing produced.
// Trace for {"ctrl", "?"}: Control goes down with Control; Shift goes down with Control|Shift;
// Slash goes down and up with Control|Shift; Shift comes up with Control; Control comes up with 0.
std::vector<KeyEvent> combination_events(const std::vector<std::string>& names) {
  std::vector<Key> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(key_for_name(name));

  std::vector<std::uint16_t> held;
  std::uint64_t flags = 0;
  std::vector<KeyEvent> events;
  auto press = [&](std::uint16_t code) {
    flags |= modifier_flag(code);
    events.push_back(KeyEvent{.code = code, .down = true, .flags = flags});
    held.push_back(code);
  };
  for (const Key& key : keys) {
    // Shift is pressed at most once per combination: after the first press (or an explicit
    // "shift") the flag is set, so later shifted characters reuse it.
    if (key.shifted && (flags & kFlagShift) == 0) press(vk::Shift);
    press(key.code);
  }
  // Releases walk `held` backwards. Each release clears its own flag, then restores the flags of
  // keys still held earlier in the list.
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    flags &= ~modifier_flag(*it);
    // A key held twice ("shift+shift") keeps its flag until its last release.
    for (auto still = it + 1; still != held.rend(); ++still) flags |= modifier_flag(*still);
    events.push_back(KeyEvent{.code = *it, .down = false, .flags = flags});
  }
  return events;
}

// Each code point becomes one step. Only CR, LF, tab and backspace become key presses; every other
// character, including other control characters and U+FFFD, is sent as text.
std::vector<TypingStep> typing_steps(std::string_view text) {
  // Repaired first, so that every byte left starts or continues a well-formed character.
  const std::string valid = decode_utf8_replacing(text);
  std::u32string points;
  // next_code_point advances `pos` past one character, so the loop ends exactly at the string's
  // end.
  for (size_t pos = 0; pos < valid.size();) points += next_code_point(valid, pos);
  std::vector<TypingStep> steps;
  steps.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (c == U'\r') {
      // "\r\n" consumes both code points and gives one Return; a lone "\r" also gives Return.
      if (i + 1 < points.size() && points[i + 1] == U'\n') ++i;
      steps.push_back(key_step(vk::Return));
    } else if (c == U'\n') {
      steps.push_back(key_step(vk::Return));
    } else if (c == U'\t') {
      steps.push_back(key_step(vk::Tab));
    } else if (c == U'\b') {
      // vk::Delete is the key that erases backwards; the forward erase is ForwardDelete.
      steps.push_back(key_step(vk::Delete));
    } else if (c >= 0x10000) {
      // Standard UTF-16 surrogate split. For U+1F600, v = 0xF600, the high unit is 0xD800 + 0x3D =
      // 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = c - 0x10000;
      steps.push_back(TypingStep{.text = {static_cast<char16_t>(0xD800 + (v >> 10)),
                                          static_cast<char16_t>(0xDC00 + (v & 0x3FF))}});
    } else {
      // A BMP code point fits in one UTF-16 unit.
      steps.push_back(TypingStep{.text = std::u16string(1, static_cast<char16_t>(c))});
    }
  }
  return steps;
}

}  // namespace tavoxa::platform::mac
