// The real tavrix binary on a real X server, as a user would run it with a video in place of
// the webcam: start the camera, enable control with the hotkey, and watch through the X server
// that the pointer follows the index finger and that the poses pause and resume control.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

// The POSIX process environment, copied into the child's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command through the shell and returns its standard output with trailing newlines and
// spaces removed; if popen fails, the result is empty.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 50 ms and checks once more after the limit, so a condition met right at the deadline
// still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (the test command starts Xvfb)";
    home = fs::temp_directory_path() / ("tavrix-e2e-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    // The connection is used to read the pointer position and the screen size.
    display = XOpenDisplay(nullptr);
  }
  // Kills the app if it is still running and reaps it, so no zombie process is left behind.
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (display) XCloseDisplay(display);
    fs::remove_all(home);
  }

  void launch(const fs::path& video) {
    // The test's own environment (DISPLAY, XAUTHORITY, ...) with a fresh home and a real window.
    std::vector<std::string> env_strings = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
                                            "QT_QPA_PLATFORM=xcb"};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // The three overridden variables are left out of the inherited copy, so the child sees only
      // the test's values for them.
      if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "QT_QPA_PLATFORM") env_strings.push_back(entry);
    }
    std::vector<char*> env;
    // posix_spawn takes a null-terminated char* array; these pointers stay valid because
    // env_strings is not changed afterwards.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string binary = TAVRIX_APP_BINARY, video_arg = video.string(), flag = "--video";
    char* argv[] = {binary.data(), flag.data(), video_arg.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, env.data()), 0);
  }
  // The app keeps its log under HOME/.darrowin/logs, and the test reads it to follow the app's
  // progress.
  std::string log() const { return read_file(home / ".darrowin" / "logs" / "app.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::pair<int, int> pointer() {
    Window r, c;
    int x, y, wx, wy;
    unsigned m;
    // Returns the pointer position relative to the root window, that is, in screen coordinates.
    XQueryPointer(display, DefaultRootWindow(display), &r, &c, &x, &y, &wx, &wy, &m);
    return {x, y};
  }

  fs::path home;
  Display* display = nullptr;
  pid_t pid = -1;
};

TEST_F(EndToEnd, PointerFollowsTheIndexFingerAndPosesSwitchControl) {
  const fs::path data = fs::path(TAVRIX_TESTDATA_DIR) / "hands";
  launch(data / "hand_poses_960x540_30fps.avi");
  // --sync waits for the window to appear, timeout caps the wait at 30 seconds, and head keeps the
  // first window id.
  const std::string window = shell("timeout 30 xdotool search --sync --name '^Tavrix 0.1.0-rc.1$' | head -n 1");
  ASSERT_FALSE(window.empty()) << "the main window did not appear";

  // Clicks the point 40,22 inside the window, where the Start camera button sits.
  shell("xdotool mousemove --window " + window + " 40 22 click 1");  // "Start camera"
  ASSERT_TRUE(wait_until([&] { return logged("Camera preview loop started"); }, 30s)) << log();
  const auto before = pointer();
  // Focuses the window before sending the enable hotkey, since the shortcut acts on the main
  // window.
  shell("xdotool windowfocus --sync " + window + " key ctrl+alt+g");
  ASSERT_TRUE(wait_until([&] { return logged("Gesture control state changed to Enabled"); }, 10s)) << log();

  // Where the index fingertip of the point-up pose says the pointer belongs (the cursor's x
  // is mirrored by default, so the pointer moves like a reflection of the hand).
  const auto reference = nlohmann::json::parse(read_file(data / "video_reference.json"));
  double tip_x = 0, tip_y = 0;
  for (const auto& segment : reference["segments"])
    if (segment["pose"] == "point_up") {
      // Landmark 8 is the index fingertip; if several point_up segments exist, the last one wins.
      tip_x = segment["oracle"]["landmarks"][8][0];
      tip_y = segment["oracle"]["landmarks"][8][1];
    }
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  // Normalized coordinates are scaled to the screen, with x mirrored: a tip_x of 0.25 on a
  // 1920-wide screen gives a target of 0.75 * 1920 = 1440.
  const double target_x = (1.0 - tip_x) * width, target_y = tip_y * height;

  // The pointer keeps moving through the video, so the closest distance seen so far is tracked,
  // not the final one.
  double closest = 1e9;
  wait_until([&] {
    const auto [x, y] = pointer();
    closest = std::min(closest, std::hypot(x - target_x, y - target_y));
    // Stops once the pointer has come within 3% of the screen width, which is 57.6 px on a
    // 1920-wide screen, and the resume has been logged.
    return closest < 0.03 * width && logged("Open palm gesture resumed gesture control");
  }, 45s);
  EXPECT_NE(pointer(), before);
  EXPECT_LT(closest, 0.03 * width) << "pointer never reached the fingertip at " << target_x << ", " << target_y;
  EXPECT_TRUE(logged("Fist gesture paused gesture control")) << log();
  EXPECT_TRUE(logged("Open palm gesture resumed gesture control")) << log();

  const fs::path shot = fs::path(TAVRIX_ARTIFACT_DIR) / "main-window.png";
  fs::create_directories(shot.parent_path());
  shell("import -window " + window + " '" + shot.string() + "'");
  EXPECT_TRUE(fs::exists(shot));

  shell("xdotool windowfocus --sync " + window + " key Escape");
  int status = -1;
  // WNOHANG lets the test poll until Escape makes the app exit.
  ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s));
  // The child is already reaped, so TearDown must not kill or wait on it again.
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(logged("Application shutdown completed"));
}

TEST(SelfTests, ComponentTestPassesWithTheModel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "the input injector needs an X server";
  const auto home = fs::temp_directory_path() / ("tavrix-smoke-" + std::to_string(::getpid()));
  // std::system returns a wait status, which WIFEXITED and WEXITSTATUS decode.
  const int raw = std::system(("HOME='" + home.string() + "' '" + TAVRIX_APP_BINARY + "' --smoke-imports >/dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  EXPECT_NE(read_file(home / ".darrowin" / "logs" / "app.log").find("Tavrix smoke imports completed"), std::string::npos);
  fs::remove_all(home);
}

TEST(SelfTests, CameraTestWithoutACameraFailsWithoutAWindow) {
  const auto home = fs::temp_directory_path() / ("tavrix-smoke-cam-" + std::to_string(::getpid()));
  // No display at all: a window could not even be tried.
  const std::string err = shell("env -u DISPLAY -u QT_QPA_PLATFORM HOME='" + home.string() + "' '" + TAVRIX_APP_BINARY +
                                "' --smoke-camera --smoke-imports-not-a-flag 2>&1 >/dev/null; echo \"status=$?\"");
  // The redirection order sends stderr into the pipe and throws away stdout, and the echo appends
  // the exit status so it can be checked.
  EXPECT_NE(err.find("status=1"), std::string::npos) << err;
  EXPECT_NE(err.find("Tavrix could not access the camera"), std::string::npos) << err;
  fs::remove_all(home);
}

}  // namespace
