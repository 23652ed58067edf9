#include "darrowin/rotating_file_sink.h"

#include <system_error>

namespace darrowin {
namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, std::uint64_t max_bytes, int backup_count)
    : _path(std::move(path)), _max_bytes(max_bytes), _backup_count(backup_count) {
  _file.open(_path.string(), false);
  _size = _file.size();
}

fs::path RotatingFileSink::backup_path(int index) const {
  fs::path p = _path;
  p += "." + std::to_string(index);
  return p;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  const std::uint64_t length = formatted.size();
  if (_max_bytes > 0 && _backup_count > 0 && _size > 0 && _size + length >= _max_bytes) _rotate();
  _file.write(formatted);
  _file.flush();
  _size += length;
}

void RotatingFileSink::flush_() { _file.flush(); }

void RotatingFileSink::_rotate() {
  _file.close();
  // Shift the backups up, newest last, so each rename lands on a name just vacated;
  // a rename over an existing file replaces it. A failed rename (another program holding
  // the file) leaves the log where it is: the record goes into the current file instead.
  std::error_code ec;
  for (int i = _backup_count - 1; i >= 1; --i) {
    const fs::path source = backup_path(i);
    if (fs::exists(source, ec)) fs::rename(source, backup_path(i + 1), ec);
  }
  fs::rename(_path, backup_path(1), ec);
  _file.open(_path.string(), false);
  _size = _file.size();
}

}  // namespace darrowin
