#pragma once
// Reading members of a model bundle (a zip archive, as MediaPipe's .task files are)
// into aligned memory, with the archive's own consistency and CRC checks.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "darrowin/vision/inference/aligned_buffer.h"

namespace darrowin {

// The bytes of each member in `names`, in that order, from the zip file at `path`.
// Throws ModelError naming the file and, where it applies, the member and the problem
// (missing, too large, truncated, CRC mismatch, unreadable archive).
std::vector<AlignedBuffer> read_bundle_members(const std::filesystem::path& path,
                                               std::span<const std::string_view> names);

// The same for an archive held in memory; `label` names it in messages.
std::vector<AlignedBuffer> read_bundle_members(std::span<const std::uint8_t> archive, std::string_view label,
                                               std::span<const std::string_view> names);

}  // namespace darrowin
