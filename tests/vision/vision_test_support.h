#pragma once
// Paths and small helpers shared by the vision tests.
#include <gtest/gtest.h>

#include <filesystem>

namespace darrowin::test_support {

// The model bundle built by scripts/build_model_bundle.sh (build output, not committed).
inline std::filesystem::path model_bundle_path() {
  const std::filesystem::path path = std::filesystem::path(TAVRIX_SOURCE_DIR) / "darrowin/assets/hand_landmarker.task";
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << path << " is missing: run scripts/build_model_bundle.sh (scripts/setup.sh does)";
  }
  return path;
}

inline std::filesystem::path hands_data_dir() { return std::filesystem::path(TAVRIX_TESTDATA_DIR) / "hands"; }

}  // namespace darrowin::test_support
