// tavrix-dev track: runs the hand tracker on images or video files as the application
// runs it on camera frames (no mirroring), prints the landmarks or, with --bench, the
// time process() takes and where it goes.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "command_registry.h"
#include "darrowin/json_writer.h"
#include "darrowin/vision/hand_tracker.h"

namespace tavrix_dev {
namespace {

using darrowin::ConfigMap;

constexpr const char* kUsage =
    "usage: tavrix-dev track [--bench N] [--draw DIR] INPUT...\n"
    "\n"
    "Runs the hand tracker on images or video files (every frame of a video), as the\n"
    "application runs it on camera frames (no mirroring). Prints one JSON line per image\n"
    "or frame: {\"input\", \"frame\" (videos only), \"width\", \"height\", \"landmarks\"\n"
    "([[x, y, z], ...] or null), \"ms\" (the time of process)}.\n"
    "  --bench N   after one warm-up, process every input N times; print per input the\n"
    "              median and minimum time and their split (palm detection, landmark\n"
    "              model, other processing, drawing), then one total line\n"
    "  --draw DIR  also write each preview frame as a PNG into DIR\n";

// bench_runs is empty for a plain tracking run. draw_dir is empty unless previews are wanted.
struct Options {
  std::optional<int> bench_runs;
  std::optional<std::filesystem::path> draw_dir;
  std::vector<std::string> inputs;
};

// --draw takes its value as is. --bench goes through from_chars, which refuses "3x", "+3", " 3",
// "0" and "-1"; "10" gives 10. A repeated option keeps its last value. A lone "-" counts as an
// input.
Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--bench" || a == "--draw") {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      const std::string& value = args[++i];
      if (a == "--draw") {
        o.draw_dir = value;
        continue;
      }
      int n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1) {
        throw UsageError{"--bench expects a positive whole number, got '" + value + "'"};
      }
      o.bench_runs = n;
    } else if (a.size() > 1 && a[0] == '-') {
      throw UsageError{"unknown option '" + a + "'"};
    } else {
      o.inputs.push_back(a);
    }
  }
  // Options without any input are refused before any file is touched.
  if (o.inputs.empty()) throw UsageError{"no input given"};
  return o;
}

// One input: a still image, or a video whose frames are decoded as they are needed
// (a long video is never held in memory whole).
struct Input {
  // For a video only the name is kept, and image stays empty; frames are decoded again from the
  // file by for_each_frame.
  std::string name;
  bool video = false;
  cv::Mat image;
};

// Both an OpenCV exception during open and a capture that fails to open give nullopt, so callers
// handle a single failure case.
std::optional<cv::VideoCapture> open_video(const std::string& name) {
  cv::VideoCapture capture;
  try {
    capture.open(name, cv::CAP_ANY);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (!capture.isOpened()) return std::nullopt;
  return capture;
}

// Checks every input before any output, so a bad one ends the run with status 2.
Input read_input(const std::string& name) {
  Input in{name, false, {}};
  if (!std::filesystem::is_regular_file(name)) throw UsageError{name + ": no such file"};
  // Files OpenCV has an image reader for are tried as images first; anything else is tried as a
  // video.
  if (cv::haveImageReader(name)) {
    // IMREAD_COLOR yields a three-channel frame, whatever the file's own channel count.
    in.image = cv::imread(name, cv::IMREAD_COLOR);
    if (in.image.empty()) throw UsageError{name + ": cannot decode the image"};
    return in;
  }
  auto capture = open_video(name);
  if (!capture) throw UsageError{name + ": neither an image nor a video that can be read"};
  cv::Mat first;
  // The first frame is read only to prove the video is usable. It is dropped here, and the capture
  // closes on return.
  if (!capture->read(first) || first.empty()) throw UsageError{name + ": the video has no readable frames"};
  in.video = true;
  return in;
}

// Calls visit(index, frame) for every frame of `in`.
void for_each_frame(const Input& in, const std::function<void(std::size_t, const cv::Mat&)>& visit) {
  if (!in.video) {
    visit(0, in.image);
    return;
  }
  auto capture = open_video(in.name);
  if (!capture) throw std::runtime_error(in.name + ": the video can no longer be opened");
  cv::Mat frame;
  for (std::size_t f = 0; capture->read(frame) && !frame.empty(); ++f) visit(f, frame);
}

// Rounds to three decimals, i.e. microseconds: 12.34567 ms becomes 12346 / 1000 = 12.346.
double round_ms(double ms) { return std::round(ms * 1000.0) / 1000.0; }

// nullopt becomes JSON null, "no hand found". Every point is written with its z.
ConfigMap landmarks_json(const std::optional<darrowin::LandmarkSeq>& landmarks) {
  if (!landmarks) return nullptr;
  ConfigMap points = ConfigMap::array();
  for (const auto& l : *landmarks) points.push_back(ConfigMap::array({l.x, l.y, l.z}));
  return points;
}

void write_preview(const Options& o, const Input& in, std::size_t frame, const cv::Mat& preview) {
  if (!o.draw_dir) return;
  std::filesystem::create_directories(*o.draw_dir);
  std::string file = std::filesystem::path(in.name).stem().string();
  if (in.video) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_f%04zu", frame);
    file += suffix;
  }
  const auto path = *o.draw_dir / (file + ".png");
  if (!cv::imwrite(path.string(), preview)) throw std::runtime_error(path.string() + ": cannot write the preview");
}

// Sorts a copy. For an even count it averages the middle two, e.g. {4, 1, 3, 2} sorts to 1, 2, 3,
// 4 and gives (2 + 3) / 2 = 2.5. Callers must pass at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Per-run timings of one or more inputs, summarized as a bench line.
struct Samples {
  // Five parallel series of equal length; position i in each comes from the same process() call.
  std::vector<double> total, palm, landmark, processing, drawing;

  void add(const darrowin::TrackerTimings& t) {
    total.push_back(t.total_ms);
    palm.push_back(t.palm_model_ms);
    landmark.push_back(t.landmark_model_ms);
    processing.push_back(t.processing_ms);
    drawing.push_back(t.drawing_ms);
  }
  // Concatenates every series, so the total line takes its medians over all runs of all inputs,
  // not a median of per-input medians.
  void add(const Samples& s) {
    for (auto [to, from] : {std::pair{&total, &s.total}, std::pair{&palm, &s.palm}, std::pair{&landmark, &s.landmark},
                            std::pair{&processing, &s.processing}, std::pair{&drawing, &s.drawing}}) {
      to->insert(to->end(), from->begin(), from->end());
    }
  }
  // Each column is its own median, so detection_ms, landmark_ms, processing_ms and drawing_ms need
  // not add up to median_ms. The series are never empty: read_input ensures each input had a
  // frame, and bench_runs is at least 1.
  void fill(ConfigMap& line) const {
    line["runs"] = total.size();
    line["median_ms"] = round_ms(median(total));
    line["min_ms"] = round_ms(*std::min_element(total.begin(), total.end()));
    line["detection_ms"] = round_ms(median(palm));
    line["landmark_ms"] = round_ms(median(landmark));
    line["processing_ms"] = round_ms(median(processing));
    line["drawing_ms"] = round_ms(median(drawing));
  }
};

// Every input is opened and checked before the tracker is created or anything is printed.
int run_track(const std::vector<std::string>& args) {
  const Options o = parse_options(args);
  std::vector<Input> inputs;
  for (const auto& name : o.inputs) inputs.push_back(read_input(name));

  darrowin::HandTracker tracker;
  if (!o.bench_runs) {
    for (const auto& in : inputs) {
      for_each_frame(in, [&](std::size_t f, const cv::Mat& frame) {
        const auto result = tracker.process(frame);
        ConfigMap line = ConfigMap::object();
        line["input"] = in.name;
        if (in.video) line["frame"] = f;
        line["width"] = frame.cols;
        line["height"] = frame.rows;
        line["landmarks"] = landmarks_json(result.landmarks);
        // Reads the timings of the process() call just made.
        line["ms"] = round_ms(tracker.last_timings().total_ms);
        std::cout << darrowin::dump_json(line) << "\n";
        write_preview(o, in, f, result.preview_frame);
      });
    }
    tracker.close();
    return EXIT_OK;
  }

  Samples all;
  for (const auto& in : inputs) {
    std::size_t frames = 0;
    // The untimed warm-up pass counts the frames and writes the previews; its timings are not
    // recorded.
    for_each_frame(in, [&](std::size_t f, const cv::Mat& frame) {  // warm-up
      write_preview(o, in, f, tracker.process(frame).preview_frame);
      ++frames;
    });
    Samples samples;
    // N timed passes over every frame, so runs = frames × N, e.g. 150 for a 30-frame video with
    // --bench 5.
    for (int run = 0; run < *o.bench_runs; ++run) {
      for_each_frame(in, [&](std::size_t, const cv::Mat& frame) {
        tracker.process(frame);
        samples.add(tracker.last_timings());
      });
    }
    ConfigMap line = ConfigMap::object();
    line["input"] = in.name;
    line["frames"] = frames;
    samples.fill(line);
    std::cout << darrowin::dump_json(line) << "\n";
    all.add(samples);
  }
  ConfigMap total = ConfigMap::object();
  // Marks the summary line so it can be told apart from the per-input lines.
  total["total"] = true;
  total["inputs"] = inputs.size();
  // The tracker's thread count is reported with the totals, since the timings depend on it.
  total["threads"] = tracker.threads();
  all.fill(total);
  std::cout << darrowin::dump_json(total) << "\n";
  tracker.close();
  return EXIT_OK;
}

const bool registered = register_command({"track", "run the hand tracker on images or videos", kUsage, run_track});

}  // namespace
}  // namespace tavrix_dev
