#pragma once
// The application object: the main window with its status texts, the configuration in memory,
// the frame pipeline, the camera runtime and its background start-up, and the frame loop.
#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/camera_runtime.h"
#include "app/ui_queue.h"
#include "darrowin/frame_pipeline.h"

#include <QLabel>
#include <QPushButton>

namespace spdlog {
class logger;
}

namespace darrowin {

class CalibrationSession;
class DiagnosticsWindow;
class MainWindow;
class MappingWindow;

// Where one frame's time went, summed over the frames of a camera run.
struct FrameTimings {
  long long frames = 0;
  double read_ms = 0, track_ms = 0, pipeline_ms = 0, preview_ms = 0;
};

class DarrowinApp : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::optional<bool> debug;                     // overrides the stored debug flag in memory
    std::optional<std::filesystem::path> config_path;  // instead of the user's config.json
    RuntimeOptions runtime;
  };

  // Builds the log, the configuration, the window, the pipeline state and the hotkeys.
  // Throws when the window or a hotkey cannot be set up.
  explicit DarrowinApp(Options options);
  ~DarrowinApp() override;

  // Runs the event loop until the main window is destroyed.
  int run();

  // Window commands.
  void start_camera();
  void enable_control();
  void pause_control();
  void emergency_stop();
  void shutdown();

  // Calibration: five poses captured from the newest landmarks, then saved as thresholds.
  void start_calibration();
  void capture_calibration_sample();
  void reset_calibration_defaults();
  // Opens a new "Gesture mappings" window (not modal) and returns it.
  MappingWindow* open_mapping_settings();
  // The window's choices, validated, saved and loaded back; the outcome in its status line.
  void save_mappings(MappingWindow& window);
  void reset_mappings(MappingWindow& window);

  // Diagnostics: a snapshot window and the maintenance commands behind its buttons.
  DiagnosticsWindow* open_diagnostics();
  ConfigMap _diagnostics_summary() const;
  void open_log_folder();
  // Puts `summary` (a fresh one when null or empty) on the clipboard as indented JSON.
  void copy_diagnostics_summary(const ConfigMap& summary = nullptr);
  void export_diagnostics_bundle_ui();
  void clear_logs();
  void reset_settings();
  void toggle_debug_logging();
  // "default" when the mappings equal the defaults in any order, else "custom".
  std::string _mapping_status() const;
  // The eight settings reported beside the reliability counters, as stored.
  ConfigMap _reliability_settings() const;

  // Runs `callback` now on the UI thread; from another thread, queues it for the UI thread.
  void _run_on_ui_thread(std::function<void()> callback);
  // Drains the UI queue; re-arms itself every 50 ms while the window exists.
  void _poll_ui_queue();
  // The last stop for an error that escaped a window callback: stops the camera, tells the user.
  void _handle_ui_callback_exception(std::exception_ptr error);
  void _camera_start_succeeded(CameraRuntime runtime);
  void _camera_start_failed(const std::string& title, const std::string& message);
  // The user's message for a failed start-up.
  static std::string _startup_error_message(std::exception_ptr error);
  // One step of the frame loop: read, track, pipeline, preview; re-arms 15 ms after the frame.
  void _update_loop();
  void _show_preview(const cv::Mat& frame);
  void _refresh_status();
  void _show_error(const std::string& title, const std::string& message);
  void _cleanup_runtime();

  // `callback` wrapped so that no exception reaches the event loop.
  std::function<void()> guarded(std::function<void()> callback);

  // State (read by the dialogs and by tests).
  FramePipeline& pipeline() { return *_pipeline; }
  const std::filesystem::path& log_path() const { return _log_path; }
  const std::filesystem::path& config_path() const { return _config_path; }
  const std::optional<std::string>& config_error() const { return _config_error; }
  const std::string& camera_text() const { return _camera_text; }
  const std::string& calibration_text() const { return _calibration_text; }
  bool running() const { return _running; }
  const CalibrationSession* calibration_session() const { return _calibration_session.get(); }
  bool camera_starting() const { return _camera_starting; }
  // True while a start-up thread has not finished (the process must not wait for it).
  static bool startup_in_flight() { return _startups_in_flight.load() > 0; }
  QWidget* root() const;
  QPushButton* enable_button() const { return _enable_button; }
  QLabel* preview() const { return _preview; }
  const FrameTimings& frame_timings() const { return _timings; }
  Camera* camera() const { return _runtime.camera.get(); }
  HandTracker* tracker() const { return _runtime.tracker.get(); }

 private:
  void _build_layout();
  void _bind_hotkeys();
  void _set_camera_text(const std::string& text);
  void _update_texts();
  void _log_frame_timings();
  // Saves the configuration in memory and replaces it by what the file then holds.
  void _save_and_reload_config();
  void _set_calibration_text(const std::string& text);
  bool _debug_flag() const;
  // "initialized" while a hand tracker exists, else "not initialized".
  const char* _tracker_status() const;
  // A callback the start-up thread hands to the UI thread; it runs only while the app exists.
  using AppCallback = std::function<void(DarrowinApp&)>;
  using HandOver = std::function<void(AppCallback)>;
  // Builds the camera runtime on the start-up thread and hands the result over.
  static void _start_camera_background(StartupSettings settings, std::shared_ptr<SafetyState> safety,
                                       RuntimeOptions options, HandOver hand_over);

  Options _options;
  std::shared_ptr<spdlog::logger> _log;
  std::filesystem::path _log_path;
  std::filesystem::path _config_path;
  std::optional<std::string> _config_error;
  std::unique_ptr<FramePipeline> _pipeline;
  QPointer<MainWindow> _root;
  std::thread::id _ui_thread_id;
  std::shared_ptr<UiQueue> _ui_queue;
  std::shared_ptr<bool> _alive;  // hand-overs check it: a queue outliving the app runs nothing
  CameraRuntime _runtime;
  std::unique_ptr<CalibrationSession> _calibration_session;
  bool _running = false;
  bool _camera_starting = false;
  std::string _camera_text = "Camera stopped";
  std::string _calibration_text = "Calibration: not started";
  LandmarkSeq _mirror_scratch;
  cv::Mat _preview_scratch;
  FrameTimings _timings;

  // Guarded pointers: the widgets go with the main window, which shutdown() destroys first.
  QPointer<QPushButton> _enable_button;
  QPointer<QLabel> _camera_label;
  QPointer<QLabel> _status_label;
  QPointer<QLabel> _gesture_label;
  QPointer<QLabel> _calibration_label;
  QPointer<QLabel> _preview;

  static std::atomic<int> _startups_in_flight;
};

}  // namespace darrowin
