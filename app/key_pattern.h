#pragma once
// Key bindings written in angle-bracket event-pattern notation ("<Control-Alt-g>", "<Escape>"):
// zero or more modifiers (Control, Alt, Shift, Meta/Super), then one X keysym name.
#include <QKeySequence>
#include <string>

namespace darrowin {

// The Qt key sequence of `pattern`. Throws ValueError naming the pattern when it cannot be read.
QKeySequence parse_key_pattern(const std::string& pattern);

}  // namespace darrowin
