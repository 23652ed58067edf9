/*
 * Runs the application on the Qt UI thread. The constructor loads logging and the configuration,
 * builds the window, binds the hotkeys and starts polling the UI queue every 50 ms. Start camera
 * launches a detached thread that builds the camera runtime and hands the outcome back through
 * that queue. On success the runtime is installed and a self-rearming frame loop reads, tracks,
 * feeds the pipeline and shows the preview. Button, hotkey and timer callbacks pass through
 * guarded, and failures, shutdown and the destructor all tear down through _cleanup_runtime.
 */
#include "app/darrowin_app.h"

#include <pthread.h>

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <opencv2/core.hpp>

#include "app/error_handling.h"
#include "app/mapping_window.h"
#include "darrowin/calibration.h"
#include "app/key_pattern.h"
#include "app/main_window.h"
#include "app/preview.h"
#include "app/runtime_config.h"
#include "darrowin/logging_setup.h"
#include "darrowin/errors.h"
#include "darrowin/version.h"

namespace darrowin {

// Counts start-up threads that have not finished. It is static because the detached worker runs a
// static function and may outlive the application object.
std::atomic<int> DarrowinApp::_startups_in_flight{0};

namespace {

const char* kGuidance =
    "How to use: Start camera first. Keep gesture control disabled while checking preview. Enable only in a "
    "safe desktop area. Fist pauses; palm hold emergency-stops.";

// Milliseconds as a fraction, e.g. 2.5 for 2500 microseconds; the frame loop sums these per stage.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

DarrowinApp::DarrowinApp(Options options) : _options(std::move(options)), _log(get_logger("app")) {
  // Logging is set up once with debug off so that loading the configuration can log, then again
  // once the debug flag is known.
  _log_path = configure_logging(false, true);
  RuntimeConfig loaded = load_runtime_config(_options.config_path);
  _config_path = loaded.path;
  _config_error = loaded.error;
  ConfigMap config = std::move(loaded.config);
  // The override changes only the map in memory; it reaches the file only if a later save writes
  // the whole map.
  if (_options.debug) config["diagnostics"]["debug_logging_enabled"] = *_options.debug;
  _log_path = configure_logging(config["diagnostics"]["debug_logging_enabled"].get<bool>(), true);
  _log->info("{} {} starting", APP_NAME, APP_VERSION);

  _root = new MainWindow;
  _root->setObjectName("main_window");
  _root->setWindowTitle(QString("%1 %2").arg(APP_NAME, APP_VERSION));
  _root->resize(1040, 780);
  _root->setMinimumSize(860, 640);
  _root->on_close_request = guarded([this] { shutdown(); });

  // Recorded before anything can queue work, because _run_on_ui_thread compares against it to
  // choose between running now and queueing.
  _ui_thread_id = std::this_thread::get_id();
  _ui_queue = std::make_shared<UiQueue>();
  // The destructor sets this to false. Hand-overs hold only a weak pointer to it, so a start-up
  // result arriving late is dropped.
  _alive = std::make_shared<bool>(true);
  // The pipeline owns the configuration from here on; everything below reads _pipeline->config.
  _pipeline = std::make_unique<FramePipeline>(std::move(config));

  // Must follow the pipeline's creation, because the layout, the hotkeys and the status texts all
  // read it.
  _build_layout();
  _bind_hotkeys();
  _refresh_status();
  // First poll of the UI queue; each poll schedules the next.
  QTimer::singleShot(50, this, guarded([this] { _poll_ui_queue(); }));

  if (_config_error) {
    const std::string message =
        "Darrowin found an invalid config file and started with safe defaults instead.\n\n" + *_config_error;
    // The constructor runs on the recorded UI thread, so the warning shows at once, before run()
    // shows the window.
    _run_on_ui_thread([this, message] { _show_error("Configuration warning", message); });
  }
}

// Clears the alive flag first so any queued hand-over runs nothing. It then tears the runtime down
// and deletes the window if it still exists; the QPointer is null once shutdown's deleteLater has
// run.
DarrowinApp::~DarrowinApp() {
  *_alive = false;
  _cleanup_runtime();
  delete _root.data();
}

QWidget* DarrowinApp::root() const { return _root.data(); }

// Blocks in the event loop; shutdown ties the window's destruction to quit, which ends it.
int DarrowinApp::run() {
  _root->show();
  return QApplication::exec();
}

// If the callback throws, the exception goes to _handle_ui_callback_exception, which stops the
// runtime and tells the user. If that handler throws too, only a log line remains. Connections and
// timers use the app as their context object, so Qt drops these wrappers when the app is
// destroyed.
std::function<void()> DarrowinApp::guarded(std::function<void()> callback) {
  return [this, callback = std::move(callback)] {
    try {
      callback();
    } catch (...) {
      try {
        _handle_ui_callback_exception(std::current_exception());
      } catch (...) {
        log_exception(*_log, "Error while handling a UI callback error");
      }
    }
  };
}

void DarrowinApp::_build_layout() {
  // Passing the window as parent installs this grid as the window's layout.
  auto* grid = new QGridLayout(_root);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);

  auto* toolbar = new QFrame;
  auto* tools = new QGridLayout(toolbar);
  tools->setContentsMargins(12, 10, 12, 10);
  tools->setHorizontalSpacing(8);
  tools->setVerticalSpacing(8);
  // Each click runs its command through guarded; the button is returned so callers can keep it.
  const auto button = [&](const char* name, const char* text, int row, int column, std::function<void()> command) {
    auto* b = new QPushButton(text);
    b->setObjectName(name);
    connect(b, &QPushButton::clicked, this, guarded(std::move(command)));
    tools->addWidget(b, row, column);
    return b;
  };
  button("start_camera", "Start camera", 0, 0, [this] { start_camera(); });
  _enable_button = button("enable_control", "Enable gesture control", 0, 1, [this] { enable_control(); });
  // Disabled until a start-up succeeds; _camera_start_succeeded enables it and _cleanup_runtime
  // disables it again.
  _enable_button->setEnabled(false);
  button("pause_control", "Pause gesture control", 0, 2, [this] { pause_control(); });
  button("emergency_stop", "Emergency stop", 0, 3, [this] { emergency_stop(); });
  _camera_label = new QLabel(QString::fromStdString(_camera_text));
  _camera_label->setObjectName("camera_text");
  _camera_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  tools->addWidget(_camera_label, 0, 4, 1, 5);
  button("start_calibration", "Start calibration", 1, 0, [this] { start_calibration(); });
  button("capture_sample", "Capture sample", 1, 1, [this] { capture_calibration_sample(); });
  button("reset_calibration", "Reset calibration", 1, 2, [this] { reset_calibration_defaults(); });
  button("gesture_mappings", "Gesture mappings", 1, 3, [this] { open_mapping_settings(); });
  auto* diagnostics = button("diagnostics", "Diagnostics", 1, 4, [this] { open_diagnostics(); });
  tools->setAlignment(diagnostics, Qt::AlignLeft);
  // Column 4 takes all spare width, so the other buttons keep their size while the camera text
  // sits right and Diagnostics sits left in that wide column.
  tools->setColumnStretch(4, 1);

  auto* status_bar = new QFrame;
  auto* status = new QGridLayout(status_bar);
  status->setContentsMargins(12, 10, 12, 10);
  status->setVerticalSpacing(8);
  status->addWidget(new QLabel("Status:"), 0, 0);
  _status_label = new QLabel;
  _status_label->setObjectName("status_text");
  _status_label->setContentsMargins(6, 0, 24, 0);
  status->addWidget(_status_label, 0, 1, Qt::AlignLeft);
  status->addWidget(new QLabel("Current gesture:"), 0, 2);
  _gesture_label = new QLabel;
  _gesture_label->setObjectName("gesture_text");
  _gesture_label->setContentsMargins(6, 0, 0, 0);
  status->addWidget(_gesture_label, 0, 3, Qt::AlignLeft);
  _calibration_label = new QLabel(QString::fromStdString(_calibration_text));
  _calibration_label->setObjectName("calibration_text");
  status->addWidget(_calibration_label, 1, 0, 1, 4, Qt::AlignLeft);
  auto* guidance = new QLabel(kGuidance);
  guidance->setObjectName("guidance");
  guidance->setWordWrap(true);
  guidance->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  guidance->setMaximumWidth(980);
  // No alignment in the cell: a word-wrapped label then gets the cell's width and the height
  // its lines need.
  status->addWidget(guidance, 2, 0, 1, 4);
  // The status and gesture texts share the spare width; the captions keep their natural size.
  status->setColumnStretch(1, 1);
  status->setColumnStretch(3, 1);

  _preview = new QLabel;
  _preview->setObjectName("preview");
  _preview->setAlignment(Qt::AlignCenter);
  _preview->setStyleSheet("background: #111111;");
  // The label must not grow with its pixmap: the preview scales to the label, not the reverse.
  _preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* preview_box = new QGridLayout;
  preview_box->setContentsMargins(12, 0, 12, 8);
  preview_box->addWidget(_preview);

  grid->addWidget(toolbar, 0, 0);
  grid->addWidget(status_bar, 1, 0);
  grid->addLayout(preview_box, 2, 0);
  // The preview row takes all spare height.
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);
  // The labels exist only from here, so their first texts are set now.
  _update_texts();
}

void DarrowinApp::_bind_hotkeys() {
  // A binding whose key is absent from the hotkeys section is parsed as an empty pattern.
  const ConfigMap& hotkeys = _pipeline->config["hotkeys"];
  const std::pair<const char*, std::function<void()>> bindings[] = {
      {"enable", [this] { enable_control(); }},
      {"pause", [this] { pause_control(); }},
      {"escape", [this] { shutdown(); }},
  };
  for (const auto& [key, command] : bindings) {
    const std::string pattern = hotkeys.contains(key) ? hotkeys[key].get<std::string>() : std::string();
    QKeySequence sequence;
    try {
      sequence = parse_key_pattern(pattern);
    } catch (const std::exception& e) {
      // The error names the binding, e.g. "Hotkey pause: ...". It escapes the constructor, so the
      // app does not start with a bad pattern.
      throw ValueError(std::string("Hotkey ") + key + ": " + e.what());
    }
    auto* shortcut = new QShortcut(sequence, _root.data());
    shortcut->setObjectName(QString("hotkey_") + key);
    // The shortcut fires only while the main window is the active window.
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, guarded(command));
  }
}

void DarrowinApp::_set_camera_text(const std::string& text) {
  _camera_text = text;
  // The label may not exist yet or any more; the text is stored either way so camera_text() still
  // reports it.
  if (_camera_label) _camera_label->setText(QString::fromStdString(text));
}

void DarrowinApp::_update_texts() {
  const auto set = [](QLabel* label, const std::string& text) {
    const QString q = QString::fromStdString(text);
    // This runs once per frame, so unchanged labels are left alone instead of being set again.
    if (label && label->text() != q) label->setText(q);
  };
  set(_status_label, _pipeline->status_text);
  set(_gesture_label, _pipeline->gesture_text);
  set(_calibration_label, _calibration_text);
}

void DarrowinApp::_refresh_status() {
  _pipeline->refresh_status_text();
  _update_texts();
}

void DarrowinApp::start_camera() {
  // A second request while starting or running is ignored. The flags are cleared only by success,
  // failure or clean-up.
  if (_running || _camera_starting) return;
  _camera_starting = true;
  _set_camera_text("Starting camera...");
  _log->info("Camera startup requested");
  // The task gets copies: the UI thread may change the configuration while it runs.
  StartupSettings settings = startup_settings(_pipeline->config);
  // The hand-over holds the queue, not the application: a start-up that ends after the
  // window is gone queues into a queue nobody drains, and its objects are simply released.
  HandOver hand_over = [queue = _ui_queue, alive = std::weak_ptr<bool>(_alive), this](AppCallback callback) {
    queue->push([alive, this, callback = std::move(callback)] {
      // The raw this is used only after the alive flag is locked and found true; the check runs on
      // the UI thread when the queue is polled.
      if (auto a = alive.lock(); a && *a) callback(*this);
    });
  };
  // Counted before the thread exists, so startup_in_flight is already true when this returns.
  ++_startups_in_flight;
  // The worker receives only copies: the settings, the options, and the safety state shared with
  // the pipeline. It never touches the app directly.
  std::thread worker(&DarrowinApp::_start_camera_background, std::move(settings), _pipeline->safety,
                     _options.runtime, std::move(hand_over));
  worker.detach();  // never waited for: closing the window does not wait for a start-up
}

void DarrowinApp::_start_camera_background(StartupSettings settings, std::shared_ptr<SafetyState> safety,
                                           RuntimeOptions options, HandOver hand_over) {
  pthread_setname_np(pthread_self(), "tavrix-camera-s");  // "tavrix-camera-startup", cut to 15 characters
  auto log = get_logger("app");
  try {
    // Moved into a shared_ptr because std::function needs a copyable callable, and CameraRuntime
    // holds unique_ptrs.
    auto runtime = std::make_shared<CameraRuntime>(build_camera_runtime(settings, std::move(safety), options));
    hand_over([runtime](DarrowinApp& app) { app._camera_start_succeeded(std::move(*runtime)); });
  } catch (const CameraAccessError& e) {
    log->warn("Camera access failed: {}", e.what());
    const std::string message = e.what();
    hand_over([message](DarrowinApp& app) {
      app._pipeline->metrics.record_camera_error();
      app._camera_start_failed("Camera access failed", message);
    });
  } catch (...) {
    log_exception(*log, "Camera startup failed");
    // The message is built on the worker thread and captured as a plain string.
    const std::string message = _startup_error_message(std::current_exception());
    hand_over([message](DarrowinApp& app) {
      app._pipeline->metrics.record_tracker_error();
      app._camera_start_failed("Startup failed", message);
    });
  }
  // Decremented once the outcome is queued; the UI thread may not have run it yet.
  --_startups_in_flight;
}

// Only MissingComponentError gets a message naming the part, e.g. "input synthesis" when the
// injector could not be obtained. Any other error gets the generic camera-or-tracker message.
std::string DarrowinApp::_startup_error_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const MissingComponentError& e) {
    return std::string(APP_NAME) + " is missing a required runtime component: " + e.component +
           ". Install from a repaired package or reinstall the application.";
  } catch (...) {
  }
  return std::string(APP_NAME) +
         " could not start the camera or hand tracker. Check that camera permission is allowed and the application "
         "is installed correctly.";
}

void DarrowinApp::_run_on_ui_thread(std::function<void()> callback) {
  // From any other thread the callback waits for the next poll, up to about 50 ms.
  if (std::this_thread::get_id() == _ui_thread_id) {
    callback();
    return;
  }
  _ui_queue->push(std::move(callback));
}

void DarrowinApp::_poll_ui_queue() {
  // Drains until empty. A failing callback is only logged here, unlike guarded callbacks, which
  // also stop the runtime.
  while (auto callback = _ui_queue->try_pop()) {
    try {
      (*callback)();
    } catch (...) {
      log_exception(*_log, "UI callback failed");
    }
  }
  // Polling stops once the window is gone; whatever is still queued then never runs.
  if (_root) QTimer::singleShot(50, this, guarded([this] { _poll_ui_queue(); }));
}

void DarrowinApp::_camera_start_succeeded(CameraRuntime runtime) {
  if (_running) {
    // A second start-up finished after a clean-up and a new start: keep the runtime in use.
    _log->info("Surplus camera start-up released");
    // Only the surplus runtime's tracker and camera are closed; its objects are released when the
    // argument goes out of scope.
    if (runtime.tracker) runtime.tracker->close();
    if (runtime.camera) runtime.camera->stop();
    return;
  }
  _camera_starting = false;
  _runtime = std::move(runtime);
  // The controller moves into the pipeline, so _runtime.controller is null from here; clean-up
  // resets the pipeline's copy.
  _pipeline->controller = std::move(_runtime.controller);
  _running = true;
  // Timings restart so the mean logged at clean-up covers only this run.
  _timings = {};
  _set_camera_text("Camera running - control disabled until enabled");
  _enable_button->setEnabled(true);
  _log->info("Camera preview loop started");
  // The first step runs now; each step schedules the next.
  _update_loop();
}

void DarrowinApp::_camera_start_failed(const std::string& title, const std::string& message) {
  _camera_starting = false;
  // _show_error runs after clean-up, so the camera text ends as the title rather than "Camera
  // stopped".
  _cleanup_runtime();
  _show_error(title, message);
}

void DarrowinApp::enable_control() {
  // Without a running camera the pipeline is told to keep control off, and the user is told why.
  if (!_running) {
    _pipeline->enable_control(false);
    _set_camera_text("Start camera before enabling gesture control");
    _refresh_status();
    return;
  }
  _pipeline->enable_control(true);
  _refresh_status();
}

void DarrowinApp::pause_control() {
  _pipeline->pause_control();
  _refresh_status();
}

void DarrowinApp::emergency_stop() {
  _pipeline->emergency_stop();
  _refresh_status();
}

void DarrowinApp::_update_loop() {
  // A timer scheduled before a clean-up lands here and stops the loop without error.
  if (!_running || !_runtime.camera || !_runtime.tracker) return;
  using clock = std::chrono::steady_clock;
  auto started = clock::now();
  cv::Mat frame;
  try {
    // Read errors count as camera errors; errors in the next block count as tracker errors, with
    // their own counter and message.
    frame = _runtime.camera->read();
  } catch (...) {
    _pipeline->metrics.record_camera_error();
    log_exception(*_log, "Camera preview loop stopped after camera runtime error");
    _cleanup_runtime();
    _show_error("Camera stopped",
                std::string(APP_NAME) + " lost access to the camera. Close other camera apps and start the camera again.");
    return;
  }
  try {
    // Each stage is timed from a restarted clock, so the four parts add up to the step's time.
    const double read_ms = elapsed_ms(started);
    started = clock::now();
    HandTrackingResult result = _runtime.tracker->process(frame);
    const double track_ms = elapsed_ms(started);
    started = clock::now();
    // Read once per frame so the landmarks and the preview are flipped alike.
    const bool mirrored = _pipeline->mirror_camera();
    _pipeline->_handle_landmarks(
        display_landmarks(result.landmarks ? &*result.landmarks : nullptr, mirrored, _mirror_scratch));
    _update_texts();
    const double pipeline_ms = elapsed_ms(started);
    started = clock::now();
    // Shows the tracker's preview frame, not the raw camera frame.
    _show_preview(display_frame(result.preview_frame, mirrored));
    // Timings are added only when the whole frame succeeded.
    _timings.frames += 1;
    _timings.read_ms += read_ms;
    _timings.track_ms += track_ms;
    _timings.pipeline_ms += pipeline_ms;
    _timings.preview_ms += elapsed_ms(started);
  } catch (...) {
    _pipeline->metrics.record_tracker_error();
    log_exception(*_log, "Camera preview loop stopped after tracker runtime error");
    _cleanup_runtime();
    _show_error("Hand tracker stopped",
                std::string(APP_NAME) + " could not process camera frames safely. Start the camera again to retry.");
    return;
  }
  // The delay counts from the end of this step; e.g. with 30 ms of work, a step starts about every
  // 45 ms.
  QTimer::singleShot(15, this, guarded([this] { _update_loop(); }));
}

void DarrowinApp::_show_preview(const cv::Mat& frame) {
  if (!_preview) return;
  // Scaled to the label's current size; the scratch matrix is reused between frames.
  const QImage image = preview_image(frame, _preview->size(), _preview_scratch);
  _preview->setPixmap(QPixmap::fromImage(image));
}

void DarrowinApp::_show_error(const std::string& title, const std::string& message) {
  _set_camera_text(title);
  // The log file's path is appended so the user can find details.
  show_user_error(title, message + "\n\nLocal log: " + get_log_file_path().string(), "", _root.data());
}

void DarrowinApp::_log_frame_timings() {
  // With no frames nothing is logged, which also avoids dividing by zero.
  if (_timings.frames == 0) return;
  const double n = static_cast<double>(_timings.frames);
  // E.g. 100 frames whose reads summed to 250 ms log read 2.50.
  _log->info("Frame timings over {} frames (mean ms): read {:.2f}, track {:.2f}, pipeline {:.3f}, preview {:.2f}",
             _timings.frames, _timings.read_ms / n, _timings.track_ms / n, _timings.pipeline_ms / n,
             _timings.preview_ms / n);
}

void DarrowinApp::_cleanup_runtime() {
  // Flags are cleared first, so a pending frame-loop timer finds _running false and stops.
  _running = false;
  _camera_starting = false;
  _log_frame_timings();
  _timings = {};
  // Each part is closed in its own try, so a failing tracker close still lets the camera stop;
  // both pointers are reset either way.
  if (_runtime.tracker) {
    try {
      _runtime.tracker->close();
    } catch (...) {
      log_exception(*_log, "Error while closing hand tracker");
    }
    _runtime.tracker.reset();
  }
  if (_runtime.camera) {
    try {
      _runtime.camera->stop();
    } catch (...) {
      log_exception(*_log, "Error while closing camera");
    }
    _runtime.camera.reset();
  }
  // The controller has lived in the pipeline since the start-up succeeded.
  if (_pipeline) _pipeline->controller.reset();
  _set_camera_text("Camera stopped");
  // Null once the window has been destroyed.
  if (_enable_button) _enable_button->setEnabled(false);
}

void DarrowinApp::shutdown() {
  _log->info("Application shutdown requested");
  _cleanup_runtime();
  if (_root) {
    // Quit is tied to the window's destruction, so exec returns only after deleteLater has run.
    connect(_root.data(), &QObject::destroyed, qApp, &QCoreApplication::quit);
    _root->deleteLater();
  }
  _log->info("Application shutdown completed");
}

// The window stays open; only the runtime is stopped.
void DarrowinApp::_handle_ui_callback_exception(std::exception_ptr error) {
  log_exception(*_log, "Unexpected UI callback error", error);
  _cleanup_runtime();
  show_user_error("Tavrix stopped an unsafe operation",
                  "Tavrix stopped the camera or gesture control after an internal error. The app window can stay open; "
                  "start the camera again to retry.",
                  describe_exception(error), _root.data());
}

}  // namespace darrowin
