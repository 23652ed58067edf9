// tavrix-dev replay: runs the frame pipeline on a recorded landmark stream exactly as the
// application runs it on camera frames, and prints what happened on every line.
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command_registry.h"
#include "darrowin/config_defaults.h"
#include "darrowin/controller.h"
#include "darrowin/diagnostics.h"
#include "darrowin/errors.h"
#include "darrowin/frame_pipeline.h"
#include "darrowin/input/recording_injector.h"
#include "darrowin/json_writer.h"
#include "replay_config.h"

namespace tavrix_dev {
namespace {

using darrowin::ConfigMap;

constexpr const char* kUsage =
    "usage: tavrix-dev replay [--config FILE] [--screen WxH] STREAM.jsonl\n"
    "\n"
    "Runs the frame pipeline on a recorded landmark stream ('-' reads standard input), as the\n"
    "application runs it on camera frames, with a recording injector instead of real input.\n"
    "Input lines: {\"t\": T, \"landmarks\": [[x, y(, z)], ...] or null} or\n"
    "             {\"t\": T, \"command\": \"enable\"|\"pause\"|\"emergency_stop\"|\"stop_camera\"|\"start_camera\"}\n"
    "Output: one JSON line per input line, then {\"summary\": ...}.\n"
    "  --config FILE   configuration file (default: the built-in defaults)\n"
    "  --screen WxH    screen size of the recording injector (default 1920x1080)\n";

// Problem with one stream line. run_replay catches it and rethrows it as a UsageError prefixed
// with the stream name and line number.
struct StreamError {
  std::string message;
};

// Parses with a stream, which skips blanks, so " 1280 x 720" passes. "1280x720" reads w = 1280, x
// = 'x', h = 720, and the read into extra then fails, as required. "1280x720p" leaves 'p' for
// extra and is refused, as are "0x5" and "1280*720".
darrowin::ScreenSize parse_screen(const std::string& text) {
  int w = 0, h = 0;
  char x = 0, extra = 0;
  std::istringstream in(text);
  if (!(in >> w >> x >> h) || (x != 'x' && x != 'X') || in >> extra || w <= 0 || h <= 0)
    throw UsageError{"--screen expects WIDTHxHEIGHT with positive numbers, got '" + text + "'"};
  return {w, h};
}

// Converts one frame's points. Unlike the calibrate command, no finiteness check is made. A
// two-element point gets z = 0, e.g. [[0.5, 0.4]] gives (0.5, 0.4, 0), and other Landmark fields
// keep their defaults.
darrowin::LandmarkSeq parse_landmarks(const ConfigMap& value) {
  if (!value.is_array()) throw StreamError{"\"landmarks\" must be a list of points or null"};
  darrowin::LandmarkSeq out;
  out.reserve(value.size());
  for (const auto& point : value) {
    const bool ok = point.is_array() && (point.size() == 2 || point.size() == 3) &&
                    std::all_of(point.begin(), point.end(), [](const ConfigMap& v) { return v.is_number(); });
    if (!ok) throw StreamError{"each landmark must be [x, y] or [x, y, z] with numbers"};
    darrowin::Landmark lm;
    lm.x = point[0].get<double>();
    lm.y = point[1].get<double>();
    lm.z = point.size() == 3 ? point[2].get<double>() : 0.0;
    out.push_back(lm);
  }
  return out;
}

// Encodes one injector event as a JSON array led by its kind. MOVE gives ["move", x, y]; SCROLL
// reuses x as its amount; HOTKEY lists every key; PRESS takes the first key. keys.at(0) throws
// std::out_of_range on an empty list, which main reports with exit 1.
ConfigMap event_json(const darrowin::InjectorEvent& e) {
  using Kind = darrowin::InjectorEvent::Kind;
  ConfigMap out = ConfigMap::array();
  switch (e.kind) {
    case Kind::MOVE: out = {"move", e.x, e.y}; break;
    case Kind::CLICK: out = {"click", e.button == darrowin::MouseButton::LEFT ? "left" : "right"}; break;
    case Kind::SCROLL: out = {"scroll", e.x}; break;
    case Kind::HOTKEY:
      out.push_back("hotkey");
      for (const auto& k : e.keys) out.push_back(k);
      break;
    case Kind::PRESS: out = {"press", e.keys.at(0)}; break;
  }
  return out;
}

// Replays one stream through one pipeline. Time comes only from each line's "t", via _clock. The
// pipeline and controller are created at the first valid line, so their starting time is that
// line's t, and every injected event is captured by the shared RecordingInjector.
class Replay {
 public:
  Replay(ConfigMap config, darrowin::ScreenSize screen)
      : _config(std::move(config)), _injector(std::make_shared<darrowin::RecordingInjector>(screen)) {}

  // Runs every line of `in`, printing to `out`; a StreamError names what is wrong with a line.
  void run(std::istream& in, std::ostream& out) {
    std::string line;
    // Each input line yields exactly one output line. A StreamError stops the run, and the lines
    // already written stay on the output.
    while (std::getline(in, line)) {
      ++_line_number;
      out << darrowin::dump_json(_step(line)) << '\n';
    }
    // Printed after end of input even for an empty stream; _summary covers the case where no
    // pipeline was ever created.
    out << darrowin::dump_json(ConfigMap{{"summary", _summary()}}) << '\n';
  }

  // Counts every line read, including the one that failed, so the error message points at the
  // offending line.
  int line_number() const { return _line_number; }

 private:
  // Checks a line in full before changing any state: JSON object, numeric t, t not below the
  // previous one, then exactly one of "landmarks" or "command".
  ConfigMap _step(const std::string& text) {
    ConfigMap line;
    try {
      line = ConfigMap::parse(text);
    } catch (const ConfigMap::exception&) {
      throw StreamError{"not a JSON object"};
    }
    if (!line.is_object()) throw StreamError{"not a JSON object"};
    const auto t = line.find("t");
    if (t == line.end() || !t->is_number()) throw StreamError{"\"t\" must be a number"};
    const double now = t->get<double>();
    // Equal timestamps are allowed; only a decrease is refused.
    if (_started && now < _now) throw StreamError{"\"t\" decreased"};
    const bool is_frame = line.contains("landmarks");
    const bool is_command = line.contains("command");
    // Exactly two keys are required, so {"t": 1, "landmarks": null, "x": 0} is refused even though
    // its frame part is valid.
    if (is_frame == is_command || line.size() != 2)
      throw StreamError{"expected {\"t\", \"landmarks\"} or {\"t\", \"command\"}"};
    // The clock advances only once the line has passed every check, and the pipeline is created
    // after that, so it starts at this line's t.
    _now = now;
    if (!_started) _start();
    return is_frame ? _frame(*t, line["landmarks"]) : _command(*t, line["command"]);
  }

  // Creates the pipeline, then builds a controller as a camera start would, so control commands
  // have something to act on from the first line.
  void _start() {
    _started = true;
    _pipeline = std::make_unique<darrowin::FramePipeline>(_config, _clock());
    _start_camera();
  }

  // Builds a controller only when none exists, so a repeated "start_camera" keeps the current
  // controller and its state. The new controller shares the pipeline's safety object and the
  // recording injector.
  void _start_camera() {
    if (!_pipeline->controller)
      _pipeline->controller = darrowin::build_controller(_config, _pipeline->safety, _injector, _clock());
  }

  // The lambda captures this and reads _now on every call, so the pipeline and controller see each
  // line's t at the moment they ask.
  darrowin::Clock _clock() {
    return [this] { return _now; };
  }

  // A null "landmarks" is passed as nullptr, a frame with no hand. The injector's events are
  // cleared first, so the output lists only what this frame caused. A ValueError from the pipeline
  // becomes a StreamError with the same message.
  ConfigMap _frame(const ConfigMap& t, const ConfigMap& landmarks_json) {
    std::optional<darrowin::LandmarkSeq> landmarks;
    if (!landmarks_json.is_null()) landmarks = parse_landmarks(landmarks_json);
    _injector->events.clear();
    try {
      _pipeline->_handle_landmarks(landmarks ? &*landmarks : nullptr);
    } catch (const darrowin::ValueError& e) {
      throw StreamError{e.what()};
    }
    const auto stable = _pipeline->gesture_state.get_stable_gesture();
    ConfigMap events = ConfigMap::array();
    for (const auto& e : _injector->events) events.push_back(event_json(e));
    ConfigMap out = ConfigMap::object();
    out["t"] = t;
    out["gesture"] = _pipeline->gesture_text;
    out["confidence"] = _pipeline->current_confidence;
    // The stable gesture, or JSON null when the gesture state reports none.
    out["stable"] = stable ? ConfigMap(darrowin::to_text(*stable)) : ConfigMap(nullptr);
    out["status"] = _pipeline->status_text;
    out["events"] = events;
    return out;
  }

  // Applies one control command and reports the status afterwards. A non-string command is shown
  // as its JSON text, e.g. 5 gives "unknown command 5".
  ConfigMap _command(const ConfigMap& t, const ConfigMap& command) {
    const std::string name = command.is_string() ? command.get<std::string>() : command.dump();
    if (name == "enable") {
      // The flag tells the pipeline whether a controller, and so a running camera, exists.
      _pipeline->enable_control(_pipeline->controller != nullptr);
    } else if (name == "pause") {
      _pipeline->pause_control();
    } else if (name == "emergency_stop") {
      _pipeline->emergency_stop();
    } else if (name == "stop_camera") {
      // Dropping the controller stands in for stopping the camera; "start_camera" builds a new
      // one.
      _pipeline->controller.reset();
    } else if (name == "start_camera") {
      _start_camera();
    } else {
      throw StreamError{"unknown command " + name};
    }
    // Refreshed explicitly, since these calls do not go through frame handling.
    _pipeline->refresh_status_text();
    ConfigMap out = ConfigMap::object();
    out["t"] = t;
    out["command"] = name;
    out["status"] = _pipeline->status_text;
    return out;
  }

  // For a stream with no valid line there is no pipeline, so an empty record at time 0 is
  // summarized. Otherwise the pipeline's metrics are summarized up to the last t.
  ConfigMap _summary() {
    const ConfigMap settings = darrowin::reliability_settings(_config);
    const std::string calibration_status = darrowin::calibration_enabled(_config) ? "calibrated" : "using_defaults";
    if (!_pipeline) {
      const darrowin::ReliabilityMetrics empty(0.0);
      return empty.to_summary("replay", "replay", calibration_status, settings, 0.0);
    }
    return _pipeline->metrics.to_summary("replay", "replay", calibration_status, settings, _now);
  }

  ConfigMap _config;
  // Shared with the controller, which injects into it; _frame reads and clears its event list.
  std::shared_ptr<darrowin::RecordingInjector> _injector;
  // Null until the first valid line.
  std::unique_ptr<darrowin::FramePipeline> _pipeline;
  // The t of the last accepted line; the only time source of the replay.
  double _now = 0.0;
  bool _started = false;
  int _line_number = 0;
};

// Options may appear before or after the stream. A lone "-" is not an option (size > 1), so it
// selects standard input.
int run_replay(const std::vector<std::string>& args) {
  std::optional<std::string> config_path;
  darrowin::ScreenSize screen{1920, 1080};
  std::optional<std::string> stream_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--config" || a == "--screen") {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      if (a == "--config") config_path = args[++i];
      else screen = parse_screen(args[++i]);
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError{"unknown option " + a};
    } else if (stream_path) {
      throw UsageError{"only one stream can be replayed"};
    } else {
      stream_path = a;
    }
  }
  if (!stream_path) throw UsageError{"missing STREAM (a file, or - for standard input)"};

  // With --config the file must exist and is validated as the application loads it; without it the
  // built-in defaults are copied.
  const ConfigMap config = config_path ? load_replay_config(*config_path) : ConfigMap(darrowin::DEFAULT_CONFIG);

  std::ifstream file;
  std::istream* in = &std::cin;
  if (*stream_path != "-") {
    // Opened in binary mode, so lines reach the parser without newline translation.
    file.open(*stream_path, std::ios::binary);
    if (!file) throw UsageError{*stream_path + ": cannot be read"};
    in = &file;
  }
  Replay replay(config, screen);
  try {
    replay.run(*in, std::cout);
  } catch (const StreamError& e) {
    const std::string name = *stream_path == "-" ? "<stdin>" : *stream_path;
    // Gives messages such as "rec.jsonl:3: \"t\" decreased", which main prints with exit 2.
    throw UsageError{name + ":" + std::to_string(replay.line_number()) + ": " + e.message};
  }
  return EXIT_OK;
}

const bool registered = register_command({"replay", "run the frame pipeline on a recorded landmark stream", kUsage, run_replay});

}  // namespace
}  // namespace tavrix_dev
