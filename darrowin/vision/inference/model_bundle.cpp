/*
 * Reads named members of a ZIP model bundle into AlignedBuffers with libzip, from a file path or
 * from bytes in memory. Both read_bundle_members overloads open the archive read-only with
 * consistency checks and pass it to read_members, which reads the names in the given order. Any
 * failure throws ModelError that names the bundle label and the member. Each member is copied
 * whole into its own buffer before the archive is discarded.
 */
#include "darrowin/vision/inference/model_bundle.h"

#include <zip.h>

#include <memory>

#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/tflite_model.h"

namespace darrowin {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }  // read-only: nothing to write back
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

AlignedBuffer read_member(zip_t* archive, const std::string& label, std::string_view name) {
  const std::string where = label + ": member " + std::string(name);
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), 0);
  if (index < 0) throw ModelError(where + ": missing from the bundle");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    throw ModelError(where + ": cannot read its size (" + zip_strerror(archive) + ")");
  }
  // The recorded size is checked before anything is allocated, so an entry claiming a huge size
  // fails without allocating.
  if (st.size > MAX_MODEL_BYTES) throw ModelError(where + ": too large (" + std::to_string(st.size) + " bytes)");
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw ModelError(where + ": cannot be opened (" + zip_strerror(archive) + ")");

  AlignedBuffer bytes(static_cast<std::size_t>(st.size));
  std::size_t done = 0;
  // zip_fread may return fewer bytes than asked for, so reading loops. A return of 0 before the
  // recorded size is reached means the data ends early.
  while (done < bytes.size()) {
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) throw ModelError(where + ": damaged (" + zip_file_strerror(file.get()) + ")");
    if (n == 0) {
      throw ModelError(where + ": truncated (" + std::to_string(done) + " of " + std::to_string(bytes.size()) +
                       " bytes)");
    }
    done += static_cast<std::size_t>(n);
  }
  // libzip checks the CRC when it reaches the end of the data, so ask for one byte more.
  std::uint8_t extra = 0;
  const zip_int64_t tail = zip_fread(file.get(), &extra, 1);
  if (tail < 0) throw ModelError(where + ": damaged (" + zip_file_strerror(file.get()) + ")");
  // A byte past the recorded size means the stored size does not match the data.
  if (tail > 0) throw ModelError(where + ": longer than its recorded size");
  return bytes;
}

std::vector<AlignedBuffer> read_members(zip_t* archive, const std::string& label,
                                        std::span<const std::string_view> names) {
  std::vector<AlignedBuffer> members;
  members.reserve(names.size());
  // The first member that fails ends the whole read with its error.
  for (auto name : names) members.push_back(read_member(archive, label, name));
  return members;
}

}  // namespace

std::vector<AlignedBuffer> read_bundle_members(const std::filesystem::path& path,
                                               std::span<const std::string_view> names) {
  const std::string label = path.string();
  int code = 0;
  // On failure, `code` receives libzip's error code for the message.
  ZipPtr archive(zip_open(label.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) throw ModelError(label + ": not a readable model bundle (" + zip_error_text(code) + ")");
  return read_members(archive.get(), label, names);
}

std::vector<AlignedBuffer> read_bundle_members(std::span<const std::uint8_t> bytes, std::string_view label_view,
                                               std::span<const std::string_view> names) {
  const std::string label(label_view);
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 the source does not own `bytes`; they must stay valid while the archive is open,
  // which holds because it is discarded before returning.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ModelError(label + ": cannot read the bundle (" + text + ")");
  }
  ZipPtr archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    // When zip_open_from_source fails, the caller still owns the source and must free it; on
    // success the archive owns it and zip_discard releases it.
    zip_source_free(source);
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ModelError(label + ": not a readable model bundle (" + text + ")");
  }
  zip_error_fini(&error);
  return read_members(archive.get(), label, names);
}

}  // namespace darrowin
