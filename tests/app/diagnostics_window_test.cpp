// The diagnostics window and its maintenance commands.
#include <QApplication>
#include <QClipboard>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/diagnostics_window.h"
#include "app_fixture.h"
#include "darrowin/config_defaults.h"
#include "darrowin/config_store.h"
#include "darrowin/logging_setup.h"

namespace darrowin {
namespace {

namespace fs = std::filesystem;
using tavrix_test::AppTest;

// Splits text into lines; a trailing newline does not add an empty last line, so counts stay exact
// only because the text has no trailing newline.
std::vector<std::string> lines_of(const QString& text) {
  std::vector<std::string> out;
  std::istringstream in(text.toStdString());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Same fixture as the app tests, under its own suite name.
class DiagnosticsTest : public AppTest {};

TEST_F(DiagnosticsTest, SnapshotBeforeTheCameraStarts) {
  DarrowinApp& a = make_app();
  QTest::mouseClick(button("diagnostics"), Qt::LeftButton);
  auto* window = a.root()->findChild<DiagnosticsWindow*>("diagnostics_window");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Tavrix Diagnostics");
  EXPECT_TRUE(window->text->isReadOnly());
  EXPECT_FALSE(window->text->toPlainText().endsWith("\n"));
  const auto lines = lines_of(window->text->toPlainText());
  // The snapshot is a fixed list of 23 lines, and the checks go by index, so inserting or
  // reordering a line shifts every check after it.
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[0], "App version: 0.1.0-rc.1");
  EXPECT_EQ(lines[1], "Build type: source");
  EXPECT_EQ(lines[3].rfind("C++ runtime: ", 0), 0u);
  EXPECT_EQ(lines[4], "Frozen: False");
  EXPECT_EQ(lines[5], "Camera status: Camera stopped");
  EXPECT_EQ(lines[6], "Hand tracker status: not initialized");
  EXPECT_EQ(lines[7], "Gesture control status: Disabled");
  EXPECT_EQ(lines[8].find(dir.string()), std::string::npos) << "the home folder must not show: " << lines[8];
  EXPECT_EQ(lines[10], "Calibration enabled: False");
  EXPECT_EQ(lines[11], "Gesture mapping status: default");
  EXPECT_EQ(lines[12], "Debug logging enabled: False");
  EXPECT_EQ(lines[13], "Frames processed: 0");
  EXPECT_EQ(lines[22], "Privacy: local processing only, no video recording, no automatic upload, no telemetry enabled");
  EXPECT_EQ(window->toggle_debug->text(), "Enable debug logging");
}

// The window builds its snapshot when it opens, so copying later hands out the counts from that
// moment even after more frames.
TEST_F(DiagnosticsTest, CopyGivesTheSnapshotOfTheMomentOfOpening) {
  DarrowinApp& a = make_app();
  DiagnosticsWindow* window = a.open_diagnostics();
  // A null frame still counts as processed, so frames_processed becomes 1 after the window opened.
  a.pipeline()._handle_landmarks(nullptr);  // a frame after the window opened
  QTest::mouseClick(window->copy_summary, Qt::LeftButton);
  const QString copied = QApplication::clipboard()->text();
  EXPECT_FALSE(copied.endsWith("\n"));
  const auto summary = nlohmann::ordered_json::parse(copied.toStdString());
  // ordered_json keeps the keys in the order of the text, so the first key shows the summary's own
  // order.
  EXPECT_EQ(summary.begin().key(), "app_version");  // the summary's own order, not sorted
  EXPECT_EQ(summary["reliability"]["frames_processed"], 0);
  EXPECT_EQ(summary["gesture_mapping_status"], "default");

  a.copy_diagnostics_summary();  // without a snapshot: built now
  EXPECT_EQ(nlohmann::json::parse(QApplication::clipboard()->text().toStdString())["reliability"]["frames_processed"], 1);
}

TEST_F(DiagnosticsTest, ExportCancelSucceedAndFail) {
  DarrowinApp& a = make_app();
  a.export_diagnostics_bundle_ui();  // the user cancels
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, "save");
  EXPECT_EQ(dialogs.shown[0].title, "Export Darrowin diagnostics");
  // Only the start of the suggested file name is fixed; the rest is not checked.
  EXPECT_EQ(dialogs.shown[0].message.rfind("Darrowin-Diagnostics-0.1.0-rc.1-", 0), 0u);
  // For save dialogs, the recorder stores the file filter in details.
  EXPECT_EQ(dialogs.shown[0].details, "zip Zip files (*.zip)");
  // A cancelled export writes no log line.
  EXPECT_EQ(read(a.log_path()).find("Diagnostics bundle exported"), std::string::npos);

  // save_answer is the path the recorded save dialog returns; the out folder does not exist yet,
  // so the export has to create it.
  dialogs.save_answer = QString::fromStdString((dir / "out" / "bundle.zip").string());
  a.export_diagnostics_bundle_ui();
  EXPECT_TRUE(fs::exists(dir / "out" / "bundle.zip"));
  ASSERT_EQ(dialogs.shown.back().kind, "information");
  EXPECT_EQ(dialogs.shown.back().title, "Tavrix diagnostics");
  EXPECT_EQ(dialogs.shown.back().message,
            "Diagnostics bundle exported. You choose whether to share it.\n\n" + (dir / "out" / "bundle.zip").string());

  // A plain file named blocker makes it impossible to create blocker/ as a folder, so the export
  // fails.
  std::ofstream(dir / "blocker") << "a file where a folder should be";
  dialogs.save_answer = QString::fromStdString((dir / "blocker" / "bundle.zip").string());
  a.export_diagnostics_bundle_ui();
  EXPECT_EQ(dialogs.shown.back().kind, "error");
  EXPECT_EQ(dialogs.shown.back().title, "Diagnostics export failed");
  EXPECT_NE(dialogs.shown.back().message.find("Local log: "), std::string::npos);
  // The failure also shows in the camera text line.
  EXPECT_EQ(a.camera_text(), "Diagnostics export failed");
}

// clear_logs deletes the rotated app.log.N files it can, leaves other files alone, and starts
// app.log again with exactly two lines.
TEST_F(DiagnosticsTest, ClearLogsStartsAFreshLog) {
  DarrowinApp& a = make_app();
  const fs::path logs = get_log_dir();
  std::ofstream(logs / "app.log.1") << "old\n";
  fs::create_directories(logs / "app.log.3" / "held");  // a "file" the system refuses to delete
  std::ofstream(logs / "other.txt") << "not ours\n";
  a.clear_logs();
  EXPECT_FALSE(fs::exists(logs / "app.log.1"));
  // A non-empty directory cannot be removed like a file, so clear_logs skips it and carries on.
  EXPECT_TRUE(fs::exists(logs / "app.log.3"));
  EXPECT_TRUE(fs::exists(logs / "other.txt"));
  const auto lines = lines_of(QString::fromStdString(read(logs / "app.log")));
  ASSERT_EQ(lines.size(), 2u) << read(logs / "app.log");
  EXPECT_NE(lines[0].find("Logging initialized at app.log"), std::string::npos);
  EXPECT_NE(lines[1].find("INFO app: Logs cleared"), std::string::npos);
  // The directory has to be removed here, because clear_logs kept it.
  fs::remove_all(logs / "app.log.3");
}

// reset_settings writes the defaults to disk, ends calibration and reapplies mappings and
// thresholds, but the stability frames that were built into the gesture state at start stay at 6.
TEST_F(DiagnosticsTest, ResetSettingsKeepsWhatWasBuiltAtStart) {
  write_config(R"({"gesture_stability_frames": 6, "gesture_mappings": {"pinch": "copy"},
                   "calibration": {"enabled": true, "pinch_threshold": 0.05, "finger_raise_margin": 0.03,
                   "thumb_raise_margin": 0.04, "fist_curl_threshold": 0.06, "palm_openness_threshold": 0.3}})");
  DarrowinApp& a = make_app();
  EXPECT_EQ(a._mapping_status(), "custom");
  a.start_calibration();
  a.reset_settings();
  EXPECT_EQ(a.calibration_text(), "Settings reset to defaults");
  EXPECT_EQ(a.calibration_session(), nullptr);
  EXPECT_EQ(a._mapping_status(), "default");
  // The pinch threshold drops from the stored 0.05 back to the default 0.04.
  EXPECT_EQ(a.pipeline().thresholds.pinch_distance, 0.04);
  EXPECT_EQ(a.pipeline().gesture_state.stability_frames, 6);  // built at start, kept
  const ConfigMap stored = load_config(dir / "config.json");
  EXPECT_EQ(stored["gesture_stability_frames"], 4);
  EXPECT_EQ(stored["gesture_mappings"], DEFAULT_CONFIG["gesture_mappings"]);
  EXPECT_EQ(stored["calibration"], DEFAULT_CONFIG["calibration"]);
}

// The same window can toggle twice, and its button label follows the current state.
TEST_F(DiagnosticsTest, ToggleDebugLoggingTwiceFromOneWindow) {
  DarrowinApp& a = make_app();
  DiagnosticsWindow* window = a.open_diagnostics();
  QTest::mouseClick(window->toggle_debug, Qt::LeftButton);
  EXPECT_TRUE(load_config(dir / "config.json")["diagnostics"]["debug_logging_enabled"].get<bool>());
  EXPECT_TRUE(debug_logging_active());
  QTest::mouseClick(window->toggle_debug, Qt::LeftButton);
  EXPECT_FALSE(load_config(dir / "config.json")["diagnostics"]["debug_logging_enabled"].get<bool>());
  EXPECT_FALSE(debug_logging_active());
  EXPECT_EQ(window->toggle_debug->text(), "Enable debug logging");
  ASSERT_EQ(dialogs.shown.size(), 2u);
  EXPECT_EQ(dialogs.shown[0].message, "Debug logging enabled.");
  EXPECT_EQ(dialogs.shown[1].message, "Debug logging disabled.");
}

// The mapping status compares mappings by key and value, so a reversed insertion order still
// counts as default, while one changed value makes it custom.
TEST_F(DiagnosticsTest, MappingStatusIgnoresOrder) {
  DarrowinApp& a = make_app();
  ConfigMap reversed = ConfigMap::object();
  const ConfigMap& defaults = DEFAULT_CONFIG["gesture_mappings"];
  // The default mappings are rebuilt in reverse order, so a comparison that depended on order
  // would fail.
  for (auto it = defaults.rbegin(); it != defaults.rend(); ++it) reversed[it.key()] = it.value();
  a.pipeline().config["gesture_mappings"] = reversed;
  EXPECT_EQ(a._mapping_status(), "default");
  a.pipeline().config["gesture_mappings"]["swipe_left"] = "undo";
  EXPECT_EQ(a._mapping_status(), "custom");
}

// open_log_folder creates the folder again if it is missing and hands the recorder a file URL for
// it.
TEST_F(DiagnosticsTest, OpenLogFolderHandsTheFolderUrlToTheDesktop) {
  DarrowinApp& a = make_app();
  fs::remove_all(get_log_dir());
  a.open_log_folder();
  ASSERT_EQ(dialogs.opened.size(), 1u);
  EXPECT_EQ(dialogs.opened[0], QUrl::fromLocalFile(QString::fromStdString(get_log_dir().string())));
  EXPECT_TRUE(fs::is_directory(get_log_dir()));
}

}  // namespace
}  // namespace darrowin
