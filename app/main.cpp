// tavrix: the entry point. Two self-tests, the normal run, and the last-resort fatal path.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/darrowin_app.h"
#include "app/error_handling.h"
#include "darrowin/input/input_injector.h"
#include "darrowin/logging_setup.h"
#include "darrowin/version.h"
#include "darrowin/vision/camera.h"
#include "darrowin/vision/hand_tracker.h"

#include <spdlog/spdlog.h>

namespace {

using namespace darrowin;

// The help text printed for --help. It lists the flags parse_flags recognises.
constexpr const char* kUsage =
    "usage: tavrix [--debug-logging] [--smoke-imports | --smoke-camera] [--video FILE]\n"
    "\n"
    "  --debug-logging  write debug records to the log for this run\n"
    "  --smoke-imports  load OpenCV, the input injector and the hand model, then exit\n"
    "  --smoke-camera   read and track three camera frames, then exit\n"
    "  --video FILE     read this video file (looping) instead of the webcam\n"
    "  --help           print this and exit\n";

struct Flags {
  bool debug = false;
  bool smoke_imports = false;
  bool smoke_camera = false;
  bool help = false;
  std::optional<std::string> video;
};

// Flags count only as whole arguments written exactly so; everything else is ignored.
Flags parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--debug-logging") f.debug = true;
    else if (a == "--smoke-imports") f.smoke_imports = true;
    else if (a == "--smoke-camera") f.smoke_camera = true;
    else if (a == "--help") f.help = true;
    else if (a == "--video" && i + 1 < argc) f.video = argv[++i];
  }
  return f;
}

// Must be called from inside a catch handler, because it describes std::current_exception(). It
// always returns EXIT_FAILURE.
int fail_self_test() {
  std::cerr << describe_exception(std::current_exception()) << std::endl;
  return EXIT_FAILURE;
}

// Each step touches one dependency: logging, OpenCV colour conversion on an 8x8 three-channel
// image, the default input injector, and a hand tracker that is built and closed at once. Any
// throw prints to stderr and gives failure.
int smoke_imports(const Flags& flags) {
  try {
    configure_logging(flags.debug, true);
    cv::Mat probe(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), rgb;
    cv::cvtColor(probe, rgb, cv::COLOR_BGR2RGB);
    default_input_injector();
    HandTracker().close();
    get_logger("app")->info("{} smoke imports completed", APP_NAME);
    return EXIT_SUCCESS;
  } catch (...) {
    return fail_self_test();
  }
}

// A logging failure returns before any camera is opened.
int smoke_camera(const Flags& flags) {
  try {
    configure_logging(flags.debug, true);
  } catch (...) {
    return fail_self_test();
  }
  // The configuration is not read here: the default camera (index 0) is used.
  Camera camera = flags.video ? Camera::from_video_file(*flags.video) : Camera();
  std::unique_ptr<HandTracker> tracker;
  int status = EXIT_SUCCESS;
  try {
    camera.start();
    tracker = std::make_unique<HandTracker>();
    // Each of the three reads is handed straight to the tracker, and the results are not kept. An
    // exception on any frame skips the success log line.
    for (int i = 0; i < 3; ++i) tracker->process(camera.read());
    get_logger("app")->info("{} camera smoke completed", APP_NAME);
  } catch (...) {
    status = fail_self_test();
  }
  // Cleanup runs whether or not the frames succeeded. The tracker is closed only if it was
  // created, then the camera is stopped.
  if (tracker) tracker->close();
  camera.stop();
  return status;
}

// A non-empty QT_QPA_PLATFORM is accepted as is, without further checks. Otherwise an X11 DISPLAY
// or a WAYLAND_DISPLAY must be set and non-empty.
bool display_available() {
  // Qt aborts the process when its platform plugin finds no display; ask first.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// Ends the process. A camera start-up still running on its thread is not waited for.
int finish(int status) {
  // std::_Exit skips destructors and atexit handlers, so the log sinks and stdio buffers are
  // flushed first. Otherwise the status is returned normally.
  if (DarrowinApp::startup_in_flight()) {
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

int normal_run(int argc, char** argv, const Flags& flags) {
  // With no display, the failure is logged and printed, and the function returns before a
  // QApplication is ever constructed.
  if (!display_available()) {
    configure_logging(flags.debug, true);
    log_exception(*get_logger("darrowin.error_handling"), "Unexpected fatal error",
                  std::make_exception_ptr(std::runtime_error("No display is available for the main window")));
    std::cerr << "tavrix: no display is available (DISPLAY is not set)" << std::endl;
    return EXIT_FAILURE;
  }
  // Declared outside the try block, so the QApplication exists before the app object is built and
  // outlives it, including on the fatal-error path that still shows a window.
  QApplication qt(argc, argv);
  try {
    DarrowinApp::Options options;
    options.debug = flags.debug;
    if (flags.video) options.runtime.video_file = *flags.video;
    DarrowinApp app(std::move(options));
    app.run();
    // finish runs before the app object's destructor. If a camera start-up is still in flight, the
    // process ends here without destroying the app.
    return finish(EXIT_SUCCESS);
  } catch (...) {
    const auto error = std::current_exception();
    // Logging is configured again in case the failure came before it was set up. If showing the
    // fatal window itself throws, the original error is printed to stderr instead.
    try {
      configure_logging(flags.debug, true);
      handle_fatal_exception(error);
    } catch (...) {
      std::cerr << describe_exception(error) << std::endl;
    }
    return finish(EXIT_FAILURE);
  }
}

}  // namespace

// --help wins over every other flag, and --smoke-imports over --smoke-camera. Neither smoke path
// creates a QApplication.
int main(int argc, char** argv) {
  const Flags flags = parse_flags(argc, argv);
  if (flags.help) {
    std::cout << kUsage;
    return EXIT_SUCCESS;
  }
  if (flags.smoke_imports) return smoke_imports(flags);
  if (flags.smoke_camera) return smoke_camera(flags);
  return normal_run(argc, argv, flags);
}
