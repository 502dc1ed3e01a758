/*
 * Tests the macOS keyboard mapping on values alone: key names become virtual key codes with a
 * shifted flag, and combinations become ordered key-down and key-up events carrying the modifier
 * flags held at each step. UTF-8 text becomes typing steps, each of which is either UTF-16 text or
 * a key. The text and key helpers build the expected TypingStep values for the typing tests.
 */
#include "tavoxa/platform/mac_keyboard.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavoxa::platform::mac {
namespace {

using ::testing::ElementsAre;

TEST(MacKeyboardTest, NamesResolveToTheirKeys) {
  struct Case {
    const char* name;
    std::uint16_t code;
    bool shifted;
  };
  // Every output of the special-key table, other key words, characters plain and shifted.
  const Case cases[] = {
      {"command", vk::Command, false},
      {"ctrl", vk::Control, false},
      {"alt", vk::Option, false},
      {"shift", vk::Shift, false},
      {"tab", vk::Tab, false},
      {"enter", vk::Return, false},
      {"esc", vk::Escape, false},
      {"space", vk::Space, false},
      {"up", vk::UpArrow, false},
      {"down", vk::DownArrow, false},
      {"left", vk::LeftArrow, false},
      {"right", vk::RightArrow, false},
      {"win", vk::Command, false},
      {"Return", vk::Return, false},
      {"backspace", vk::Delete, false},
      {"delete", vk::ForwardDelete, false},
      {"PageDown", vk::PageDown, false},
      {"f1", vk::F1, false},
      {"f12", vk::F12, false},
      {"F20", vk::F20, false},
      {"kp_enter", vk::ANSI_KeypadEnter, false},
      {"plus", vk::ANSI_KeypadPlus, false},
      {"a", vk::ANSI_A, false},
      {"A", vk::ANSI_A, false},
      {"z", vk::ANSI_Z, false},
      {"0", vk::ANSI_0, false},
      {"/", vk::ANSI_Slash, false},
      {"?", vk::ANSI_Slash, true},
      {"!", vk::ANSI_1, true},
      {"`", vk::ANSI_Grave, false},
      {"\\", vk::ANSI_Backslash, false},
      {"\"", vk::ANSI_Quote, true},
  };
  // Key words are taken in either case, a letter maps to its key unshifted whatever its case, and
  // symbols such as ? and ! report shifted.
  for (const Case& c : cases) {
    const Key key = key_for_name(c.name);
    EXPECT_EQ(key.code, c.code) << c.name;
    EXPECT_EQ(key.shifted, c.shifted) << c.name;
  }
}

TEST(MacKeyboardTest, BadNamesAreRefusedWithAReadableMessage) {
  try {
    key_for_name("hyper");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The message quotes the rejected name as given.
    EXPECT_STREQ(e.what(), "unknown key name 'hyper'");
  }
  EXPECT_THROW(key_for_name(""), std::invalid_argument);
  EXPECT_THROW(key_for_name("\xC3\xA9"), std::invalid_argument);  // no key for é
  // Function keys end at F20.
  EXPECT_THROW(key_for_name("f21"), std::invalid_argument);
  // One bad name anywhere presses nothing.
  EXPECT_THROW(combination_events({"ctrl", "c", ""}), std::invalid_argument);
}

TEST(MacKeyboardTest, CombinationHoldsModifiersAndReleasesInReverse) {
  // Each event carries the flags held after it: pressing a modifier adds its flag, releasing
  // removes it, and the last release carries 0.
  EXPECT_THAT(
      combination_events({"command", "shift", "t"}),
      ElementsAre(KeyEvent{vk::Command, true, kFlagCommand},
                  KeyEvent{vk::Shift, true, kFlagCommand | kFlagShift},
                  KeyEvent{vk::ANSI_T, true, kFlagCommand | kFlagShift},
                  KeyEvent{vk::ANSI_T, false, kFlagCommand | kFlagShift},
                  KeyEvent{vk::Shift, false, kFlagCommand}, KeyEvent{vk::Command, false, 0}));
  // A lone key gives one down and one up with no flags.
  EXPECT_THAT(combination_events({"enter"}),
              ElementsAre(KeyEvent{vk::Return, true, 0}, KeyEvent{vk::Return, false, 0}));
}

TEST(MacKeyboardTest, ShiftedCharacterAddsShiftOnlyWhenNotHeld) {
  // The ? needs Shift, so a Shift press and release is wrapped around it inside ctrl.
  EXPECT_THAT(
      combination_events({"ctrl", "?"}),
      ElementsAre(KeyEvent{vk::Control, true, kFlagControl},
                  KeyEvent{vk::Shift, true, kFlagControl | kFlagShift},
                  KeyEvent{vk::ANSI_Slash, true, kFlagControl | kFlagShift},
                  KeyEvent{vk::ANSI_Slash, false, kFlagControl | kFlagShift},
                  KeyEvent{vk::Shift, false, kFlagControl}, KeyEvent{vk::Control, false, 0}));
  // When shift is already named, no second Shift is added around the ?.
  EXPECT_THAT(
      combination_events({"shift", "?"}),
      ElementsAre(KeyEvent{vk::Shift, true, kFlagShift}, KeyEvent{vk::ANSI_Slash, true, kFlagShift},
                  KeyEvent{vk::ANSI_Slash, false, kFlagShift}, KeyEvent{vk::Shift, false, 0}));
}

// Builders for expected steps: a text step holds UTF-16 units, and a key step holds a virtual key
// code.
TypingStep text(std::u16string units) { return TypingStep{.text = std::move(units)}; }
TypingStep key(std::uint16_t code) { return TypingStep{.is_key = true, .code = code}; }

TEST(MacKeyboardTest, TypingSplitsIntoOneStepPerCharacter) {
  // ASCII, two- and three-byte characters, an emoji beyond the BMP as one surrogate pair.
  EXPECT_THAT(typing_steps("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              ElementsAre(text(u"a"), text(u"\u00e9"), text(u"\u20ac"), text(u"\U0001F600")));
  // A character beyond the BMP takes two UTF-16 units.
  EXPECT_EQ(typing_steps("\xF0\x9F\x98\x80")[0].text.size(), 2u);
  // Line breaks and tabs are keys; CRLF is one Return.
  EXPECT_THAT(typing_steps("a\r\nb\nc\rd\te\b"),
              ElementsAre(text(u"a"), key(vk::Return), text(u"b"), key(vk::Return), text(u"c"),
                          key(vk::Return), text(u"d"), key(vk::Tab), text(u"e"), key(vk::Delete)));
  // Empty text gives no steps.
  EXPECT_TRUE(typing_steps("").empty());
}

TEST(MacKeyboardTest, InvalidUtf8IsTypedAsReplacementCharacters) {
  // A lone continuation byte and a truncated sequence at the end: one U+FFFD each, and the
  // valid characters around them survive (a naive decoder would read past the end).
  EXPECT_THAT(typing_steps("x\x80y\xE2\x82"),
              ElementsAre(text(u"x"), text(u"\ufffd"), text(u"y"), text(u"\ufffd")));
  // An overlong form and a surrogate encoded in UTF-8 are not characters either.
  EXPECT_THAT(typing_steps("\xC0\xAF"), ElementsAre(text(u"\ufffd"), text(u"\ufffd")));
  // The overlong form and the encoded surrogate give one U+FFFD per byte, whereas the truncated
  // sequence above gives one for the whole.
  EXPECT_THAT(typing_steps("\xED\xA0\x80"),
              ElementsAre(text(u"\ufffd"), text(u"\ufffd"), text(u"\ufffd")));
}

}  // namespace
}  // namespace tavoxa::platform::mac
