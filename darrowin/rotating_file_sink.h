#pragma once
// The log file output: appends formatted records to one file and keeps numbered backups
// (app.log.1 is the newest, app.log.<backup_count> the oldest).
//
// Before a record is written, the file is rotated when it is not empty and its size plus
// the record's length in bytes would reach or exceed max_bytes. An empty file is never
// rotated, so a record larger than max_bytes is still written whole. With max_bytes or
// backup_count at 0 the file never rotates.
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace darrowin {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` for appending now (creating missing directories); throws spdlog::spdlog_ex
  // when it cannot be opened.
  RotatingFileSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);

  // The backup name of generation `index` (1 = newest): "<path>.<index>".
  std::filesystem::path backup_path(int index) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void _rotate();

  std::filesystem::path _path;
  std::uint64_t _max_bytes;
  int _backup_count;
  spdlog::details::file_helper _file;
  std::uint64_t _size = 0;
};

}  // namespace darrowin
