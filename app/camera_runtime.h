#pragma once
// The camera runtime: the camera, the hand tracker and the gesture controller that live from
// a camera start to the next stop, and how the start-up builds them.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "darrowin/config_map.h"
#include "darrowin/controller.h"
#include "darrowin/input/input_injector.h"
#include "darrowin/safety.h"
#include "darrowin/vision/camera.h"
#include "darrowin/vision/hand_tracker.h"

namespace darrowin {

// A component the start-up needs could not be loaded; `component` names it.
class MissingComponentError : public std::runtime_error {
 public:
  MissingComponentError(std::string component, const std::string& detail)
      : std::runtime_error(component + ": " + detail), component(std::move(component)) {}
  std::string component;
};

// Where the runtime's parts come from; the defaults are the webcam, the packaged model and
// the platform's input injector.
struct RuntimeOptions {
  std::optional<std::filesystem::path> video_file;  // read this video (looping) instead of the webcam
  std::optional<std::filesystem::path> model_path;  // instead of the packaged hand model
  std::function<std::shared_ptr<InputInjector>()> make_injector;  // instead of the platform's
};

// What the start-up reads of the configuration, copied on the UI thread when it starts.
struct StartupSettings {
  int camera_index = 0;
  ConfigMap controller_config;  // the map the controller keeps (smoothing values included)
};

struct CameraRuntime {
  std::unique_ptr<Camera> camera;
  std::unique_ptr<HandTracker> tracker;
  std::unique_ptr<GestureController> controller;
};

// Copies what the start-up needs out of `config`.
StartupSettings startup_settings(const ConfigMap& config);

// Opens the camera, loads the tracker and builds the controller with `safety`. Throws
// CameraAccessError when the camera cannot be opened, MissingComponentError when the input
// injector cannot be obtained, anything else the tracker raises. Parts built before a
// failure are released.
CameraRuntime build_camera_runtime(const StartupSettings& settings, std::shared_ptr<SafetyState> safety,
                                   const RuntimeOptions& options);

}  // namespace darrowin
