/*
 * Parses angle-bracket key patterns into Qt key sequences. parse_key_pattern strips the brackets
 * and splits on '-'. It takes the last part as the key name and every earlier part as a modifier
 * or an event-type word, then ORs the modifiers into one QKeyCombination with the key. The
 * modifier helper maps modifier names to Qt flags. The key helper maps single letters and digits,
 * F1 to F35 and the names in kNamedKeys to Qt keys. Any unrecognised part makes the parse throw
 * ValueError.
 */
#include "app/key_pattern.h"

#include <array>
#include <sstream>
#include <string_view>
#include <vector>

#include "darrowin/errors.h"

namespace darrowin {
namespace {

// Pairs a pattern name with its Qt key. Lookup scans the table in order, so Prior/Page_Up and
// Next/Page_Down are aliases for the same keys.
struct NamedKey {
  std::string_view name;
  Qt::Key key;
};

// X keysym names of the keys a shortcut may sensibly use.
constexpr NamedKey kNamedKeys[] = {
    {"Escape", Qt::Key_Escape},     {"Return", Qt::Key_Return},   {"KP_Enter", Qt::Key_Enter},
    {"Tab", Qt::Key_Tab},           {"BackSpace", Qt::Key_Backspace}, {"Delete", Qt::Key_Delete},
    {"Insert", Qt::Key_Insert},     {"Home", Qt::Key_Home},       {"End", Qt::Key_End},
    {"Prior", Qt::Key_PageUp},      {"Next", Qt::Key_PageDown},   {"Page_Up", Qt::Key_PageUp},
    {"Page_Down", Qt::Key_PageDown}, {"Left", Qt::Key_Left},      {"Right", Qt::Key_Right},
    {"Up", Qt::Key_Up},             {"Down", Qt::Key_Down},       {"space", Qt::Key_Space},
    {"Pause", Qt::Key_Pause},       {"Print", Qt::Key_Print},     {"minus", Qt::Key_Minus},
    {"plus", Qt::Key_Plus},         {"equal", Qt::Key_Equal},     {"comma", Qt::Key_Comma},
    {"period", Qt::Key_Period},     {"slash", Qt::Key_Slash},     {"backslash", Qt::Key_Backslash},
    {"semicolon", Qt::Key_Semicolon}, {"apostrophe", Qt::Key_Apostrophe}, {"grave", Qt::Key_QuoteLeft},
    {"bracketleft", Qt::Key_BracketLeft}, {"bracketright", Qt::Key_BracketRight},
};

// std::getline drops a trailing empty field, so one is added back when the text ends with the
// separator. For example, "Control-" gives ["Control", ""], which parse_key_pattern then rejects
// for having no key name. Empty text gives an empty vector.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

// Names are matched case-sensitively, so "control" is not a modifier and the parse fails.
std::optional<Qt::KeyboardModifier> modifier(std::string_view name) {
  if (name == "Control" || name == "Ctrl") return Qt::ControlModifier;
  if (name == "Alt" || name == "Option") return Qt::AltModifier;
  if (name == "Shift") return Qt::ShiftModifier;
  if (name == "Meta" || name == "Super" || name == "Mod4" || name == "Command") return Qt::MetaModifier;
  return std::nullopt;
}

// The key of a keysym name; an upper-case letter means Shift with that letter.
std::optional<std::pair<Qt::Key, bool>> key(std::string_view name) {
  // Relies on Qt's A to Z and 0 to 9 key codes being contiguous. For example, "g" gives Key_G
  // without Shift, "G" gives Key_G with Shift, and "7" gives Key_0 + 7.
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return std::make_pair(static_cast<Qt::Key>(Qt::Key_A + (c - 'a')), false);
    if (c >= 'A' && c <= 'Z') return std::make_pair(static_cast<Qt::Key>(Qt::Key_A + (c - 'A')), true);
    if (c >= '0' && c <= '9') return std::make_pair(static_cast<Qt::Key>(Qt::Key_0 + (c - '0')), false);
  }
  // Only two- or three-character names reach this branch, since a lone "F" was already taken above
  // as Shift+F. For example, "F5" gives n = 5, so Key_F1 + 4 = Key_F5. "F0", "F36" and "Fx" are
  // rejected, and "F100" falls to the table and fails.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 35) return std::make_pair(static_cast<Qt::Key>(Qt::Key_F1 + (n - 1)), false);
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys)
    if (k.name == name) return std::make_pair(k.key, false);
  return std::nullopt;
}

}  // namespace

QKeySequence parse_key_pattern(const std::string& pattern) {
  // Declared as returning QKeySequence so the failure paths can be written as return statements,
  // but it always throws.
  const auto fail = [&](const std::string& why) -> QKeySequence {
    throw ValueError("Cannot read key pattern \"" + pattern + "\": " + why);
  };
  // "<x>" is the shortest acceptable pattern: three characters with a one-character key.
  if (pattern.size() < 3 || pattern.front() != '<' || pattern.back() != '>')
    return fail("expected <Modifier-...-Key>");
  std::vector<std::string> parts = split(pattern.substr(1, pattern.size() - 2), '-');
  if (parts.empty() || parts.back().empty()) return fail("no key name");
  const std::string key_name = parts.back();
  parts.pop_back();
  Qt::KeyboardModifiers mods;
  for (const std::string& part : parts) {
    // "Key" and "KeyPress" are skipped wherever they appear before the key name.
    if (part == "Key" || part == "KeyPress") continue;  // the event type, as in <KeyPress-Escape>
    const auto m = modifier(part);
    if (!m) return fail("unknown modifier \"" + part + "\"");
    // Modifiers are ORed together, so a repeated modifier such as "<Control-Control-a>" is the
    // same as giving it once.
    mods |= *m;
  }
  const auto k = key(key_name);
  if (!k) return fail("unknown key \"" + key_name + "\"");
  // An upper-case letter adds Shift, so "<Control-G>" and "<Control-Shift-G>" give the same
  // Ctrl+Shift+G.
  if (k->second) mods |= Qt::ShiftModifier;
  return QKeySequence(QKeyCombination(mods, k->first));
}

}  // namespace darrowin
