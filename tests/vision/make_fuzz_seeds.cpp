// Writes the seed corpus of fuzz/model_reader_fuzz: the tiny test graphs as .tflite
// inputs (first byte 0) and inside small bundles (first byte 1), plus a few damaged
// variants. Usage: make_fuzz_seeds OUTPUT_DIR
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tiny_models.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each seed is one route byte followed by the unchanged body, so a seed file is always exactly one
// byte longer than the bytes it carries.
void write_seed(const std::filesystem::path& dir, const std::string& name, std::uint8_t route, const Bytes& body) {
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(route));
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

// A zip holding the two members under the bundle's names; `deflate` compresses them.
Bytes make_bundle(const Bytes& detector, const Bytes& landmarks, bool deflate) {
  // The archive is built in a temporary file, read back whole and then deleted, so the caller only
  // ever sees the finished zip bytes.
  const auto path = std::filesystem::temp_directory_path() / "tavrix_seed_bundle.zip";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open failed");
  const std::pair<const char*, const Bytes*> members[] = {{"hand_detector.tflite", &detector},
                                                          {"hand_landmarks_detector.tflite", &landmarks}};
  for (const auto& [name, bytes] : members) {
    // With the last argument 0, libzip does not take ownership of the buffer. It reads the bytes
    // only at zip_close, so detector and landmarks must stay alive until then.
    zip_source_t* src = zip_source_buffer(z, bytes->data(), bytes->size(), 0);
    const zip_int64_t index = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
    // The compression method is set per member through the index that zip_file_add returned. STORE
    // keeps the model bytes verbatim inside the archive, while DEFLATE exercises decompression.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  // Reads the finished archive back through stream iterators, which copy every byte up to end of
  // file.
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  using namespace darrowin::test_support;
  const Bytes landmark_like = tiny_landmark_like_model();
  const Bytes palm_like = tiny_palm_like_model();
  write_seed(dir, "landmark_like.tflite", 0, landmark_like);
  write_seed(dir, "palm_like.tflite", 0, palm_like);
  // Keeps the first half, rounded down, so a 1001-byte model gives a 500-byte seed.
  write_seed(dir, "palm_like_truncated.tflite", 0, Bytes(palm_like.begin(), palm_like.begin() + palm_like.size() / 2));
  Bytes flipped = landmark_like;
  // Starting at offset 8 leaves the flatbuffer root offset and file identifier intact, so the
  // reader gets past its identifier check. For a 300-byte model the flipped bytes are at 8, 105,
  // 202 and 299.
  for (std::size_t i = 8; i < flipped.size(); i += 97) flipped[i] ^= 0x5A;
  write_seed(dir, "landmark_like_flipped.tflite", 0, flipped);
  // The palm-like graph fills the detector member and the landmark-like graph the landmarks
  // member.
  write_seed(dir, "bundle_stored.task", 1, make_bundle(palm_like, landmark_like, false));
  write_seed(dir, "bundle_deflated.task", 1, make_bundle(palm_like, landmark_like, true));
  return 0;
}
