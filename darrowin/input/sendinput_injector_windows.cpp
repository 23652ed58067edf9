// Input synthesis on Windows through SendInput. Built only on Windows.
#ifdef _WIN32
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "darrowin/errors.h"
#include "darrowin/input/input_injector.h"

namespace darrowin {
namespace {

// Maps a key token to a Windows virtual-key code: first the named table, then single lowercase
// letters and digits. Anything else throws ValueError.
WORD virtual_key(std::string_view token) {
  struct Named { std::string_view token; WORD vk; };
  static constexpr Named named[] = {
      {"ctrl", VK_CONTROL}, {"control", VK_CONTROL}, {"alt", VK_MENU}, {"shift", VK_SHIFT},
      {"win", VK_LWIN}, {"super", VK_LWIN}, {"left", VK_LEFT}, {"right", VK_RIGHT}, {"up", VK_UP},
      {"down", VK_DOWN}, {"esc", VK_ESCAPE}, {"escape", VK_ESCAPE}, {"enter", VK_RETURN},
      {"return", VK_RETURN}, {"tab", VK_TAB}, {"space", VK_SPACE}, {"backspace", VK_BACK},
      {"delete", VK_DELETE}, {"home", VK_HOME}, {"end", VK_END}, {"pageup", VK_PRIOR},
      {"pagedown", VK_NEXT}, {"volumeup", VK_VOLUME_UP}, {"volumedown", VK_VOLUME_DOWN},
      {"volumemute", VK_VOLUME_MUTE}, {"playpause", VK_MEDIA_PLAY_PAUSE},
      {"nexttrack", VK_MEDIA_NEXT_TRACK}, {"prevtrack", VK_MEDIA_PREV_TRACK}};
  for (const auto& n : named)
    if (n.token == token) return n.vk;
  // Letter keys use the uppercase ASCII code as their virtual key, so "q" maps to 'Q' (0x51).
  if (token.size() == 1 && token[0] >= 'a' && token[0] <= 'z') return static_cast<WORD>('A' + (token[0] - 'a'));
  // Digit keys' virtual-key codes equal their ASCII characters, so the character is passed through
  // unchanged.
  if (token.size() == 1 && token[0] >= '0' && token[0] <= '9') return static_cast<WORD>(token[0]);
  throw ValueError("Unknown key: " + std::string(token));
}

// Builds a keyboard INPUT for a key down (up false) or a key up; the zero-initialized struct
// leaves scan code, time and extra info at zero.
INPUT key_input(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

INPUT mouse_input(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  return in;
}

class SendInputInjector : public InputInjector {
 public:
  ScreenSize screen_size() override { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }

  void move_to(int x, int y) override {
    check_fail_safe();
    const ScreenSize s = screen_size();
    // Clamps into the screen, then places the cursor directly with SetCursorPos, so no mouse INPUT
    // is sent for moves.
    SetCursorPos(std::clamp(x, 0, s.width - 1), std::clamp(y, 0, s.height - 1));
  }

  void click(MouseButton button) override {
    check_fail_safe();
    const bool left = button == MouseButton::LEFT;
    // Down then up go in one SendInput batch, so the pair is delivered together.
    INPUT in[2] = {mouse_input(left ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_RIGHTDOWN),
                   mouse_input(left ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP)};
    send(in, 2);
  }

  // Windows takes wheel-delta units directly (WHEEL_DELTA = 120 a notch).
  void scroll(int amount) override {
    check_fail_safe();
    // A negative amount wraps to a large DWORD whose bits Windows reads back as a signed wheel
    // delta, so -120 scrolls one notch down.
    INPUT in = mouse_input(MOUSEEVENTF_WHEEL, static_cast<DWORD>(amount));
    send(&in, 1);
  }

  void hotkey(std::span<const std::string_view> keys) override {
    check_fail_safe();
    std::vector<WORD> vks;
    // Every token is resolved before any INPUT is built, so an unknown key throws before anything
    // is sent.
    for (auto k : keys) vks.push_back(virtual_key(k));
    std::vector<INPUT> in;
    for (WORD vk : vks) in.push_back(key_input(vk, false));
    // Releases run in reverse press order: for ctrl, shift, t the batch is ctrl down, shift down,
    // t down, t up, shift up, ctrl up.
    for (auto it = vks.rbegin(); it != vks.rend(); ++it) in.push_back(key_input(*it, true));
    send(in.data(), static_cast<UINT>(in.size()));
  }

  void press(std::string_view key) override {
    check_fail_safe();
    const WORD vk = virtual_key(key);
    INPUT in[2] = {key_input(vk, false), key_input(vk, true)};
    send(in, 2);
  }

  void set_fail_safe(bool on) override { fail_safe_ = on; }

 private:
  // Reads the real cursor position and throws FailSafeError when it sits in a corner of the
  // primary screen's size. Each synthesizing method calls it first, so nothing is sent in that
  // case.
  void check_fail_safe() {
    if (!fail_safe_) return;
    POINT p{};
    GetCursorPos(&p);
    if (is_screen_corner(screen_size(), p.x, p.y))
      throw FailSafeError("Fail-safe triggered: the pointer is in a screen corner");
  }

  static void send(INPUT* inputs, UINT count) {
    // SendInput returns how many inputs it inserted; fewer than count is reported as a
    // runtime_error.
    if (SendInput(count, inputs, sizeof(INPUT)) != count) throw std::runtime_error("SendInput was blocked");
  }

  bool fail_safe_ = false;
};

}  // namespace

// Each call builds a fresh injector whose fail-safe starts off.
std::shared_ptr<InputInjector> default_input_injector() { return std::make_shared<SendInputInjector>(); }

}  // namespace darrowin
#endif  // _WIN32
