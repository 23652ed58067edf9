/*
 * Turns the configuration into start-up settings and builds a camera runtime from them. The camera
 * is started first, then the tracker, the injector and the controller. If any later step fails,
 * the tracker (if it was made) is closed and the camera stopped before the exception goes on, so
 * the caller gets either a complete runtime or nothing running.
 */
#include "app/camera_runtime.h"

#include "darrowin/logging_setup.h"

namespace darrowin {

StartupSettings startup_settings(const ConfigMap& config) {
  StartupSettings s;
  s.camera_index = config.contains("camera_index") ? config["camera_index"].get<int>() : 0;
  s.controller_config = config;
  return s;
}

CameraRuntime build_camera_runtime(const StartupSettings& settings, std::shared_ptr<SafetyState> safety,
                                   const RuntimeOptions& options) {
  CameraRuntime r;
  r.camera = std::make_unique<Camera>(options.video_file ? Camera::from_video_file(*options.video_file)
                                                         : Camera(settings.camera_index));
  r.camera->start();
  try {
    r.tracker = options.model_path ? std::make_unique<HandTracker>(*options.model_path) : std::make_unique<HandTracker>();
    get_logger("app")->info("MediaPipe hand tracker initialized");
    std::shared_ptr<InputInjector> injector;
    try {
      injector = options.make_injector ? options.make_injector() : default_input_injector();
    } catch (const InjectorUnavailableError& e) {
      // Only an injector failure is retyped, so the start-up message can name the missing
      // component; every other error keeps its own type.
      throw MissingComponentError("input synthesis", e.what());
    }
    r.controller = build_controller(settings.controller_config, std::move(safety), std::move(injector));
  } catch (...) {
    if (r.tracker) r.tracker->close();
    r.camera->stop();
    throw;
  }
  return r;
}

}  // namespace darrowin
