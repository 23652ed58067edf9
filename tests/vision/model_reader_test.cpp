// The model reader: the real hand models load and compute what they should; damaged,
// truncated and foreign files are refused with a message naming the member and the
// problem, never a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "darrowin/vision/inference/model_bundle.h"
#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/tflite_model.h"
#include "darrowin/vision/inference/xnn_graph.h"
#include "tiny_models.h"
#include "vision_test_support.h"

namespace darrowin {
namespace {

using ::testing::HasSubstr;
using namespace darrowin::test_support;
using Bytes = std::vector<std::uint8_t>;

// Copies the bytes into an AlignedBuffer so the model is read from aligned memory, like the
// members the bundle reader returns. The label is the prefix that error messages carry.
TfliteModel load(const Bytes& bytes, const char* label = "test.tflite") {
  AlignedBuffer aligned(bytes.size());
  std::copy(bytes.begin(), bytes.end(), aligned.data());
  return TfliteModel::load({aligned.data(), aligned.size()}, label);
}

// Returns the ModelError text, or "(loaded)" when loading succeeds. Exceptions of any other type
// propagate and fail the test.
std::string load_error(const Bytes& bytes) {
  try {
    load(bytes);
  } catch (const ModelError& e) {
    return e.what();
  }
  return "(loaded)";
}

// The static local is built on first use, so the bundle is read from disk once and every test
// shares it. Index 0 is the detector and index 1 the landmarks model.
const std::vector<AlignedBuffer>& real_models() {
  static const std::vector<AlignedBuffer> members = [] {
    const std::string_view names[] = {"hand_detector.tflite", "hand_landmarks_detector.tflite"};
    return read_bundle_members(model_bundle_path(), names);
  }();
  return members;
}

// at() throws for any index above 1. The member is copied so callers can cut or damage their own
// bytes.
Bytes real_model_bytes(std::size_t index) {
  const auto& m = real_models().at(index);
  return {m.data(), m.data() + m.size()};
}

// ---- the real models ------------------------------------------------------------------

TEST(RealModels, LoadWithTheExpectedGraphs) {
  struct Case {
    std::size_t member;
    std::size_t operators;  // after folding DEQUANTIZE away
    std::vector<std::int32_t> input;
    std::vector<std::vector<std::int32_t>> outputs;
  };
  // Operator counts are written as the file's total minus the DEQUANTIZE operators that get folded
  // away, so 272 - 133 = 139 for the detector.
  const Case cases[] = {
      {0, 272 - 133, {1, 192, 192, 3}, {{1, 2016, 18}, {1, 2016, 1}}},
      {1, 165 - 102, {1, 224, 224, 3}, {{1, 63}, {1, 1}, {1, 1}, {1, 63}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const auto m = load(real_model_bytes(c.member));
    EXPECT_EQ(m.operators.size(), c.operators);
    EXPECT_NO_THROW(m.require_input_shape(0, c.input));
    ASSERT_EQ(m.outputs.size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) EXPECT_NO_THROW(m.require_output_shape(i, c.outputs[i]));
    // No FLOAT16 tensor may remain unless it is constant, which means every computed value is
    // float32 after loading.
    for (const auto& t : m.tensors) EXPECT_NE(t.type == TensorType::FLOAT16 && !t.is_constant(), true);
  }
}

// Pins the landmark model's version: these are the npm file's outputs for an all-zero
// image (another published file of the same name gives presence 0.0143).
TEST(RealModels, LandmarkModelZeroInputRegression) {
  // One thread keeps the arithmetic order fixed for the 1e-4 tolerances below.
  ThreadPool pool(1);
  XnnGraph graph(load(real_model_bytes(1)), pool);
  std::fill(graph.input(0).begin(), graph.input(0).end(), 0.0f);
  graph.run();
  const auto landmarks = graph.output(0);
  const auto world = graph.output(3);
  EXPECT_NEAR(graph.output(1)[0], 0.0074, 1e-4);  // presence
  EXPECT_NEAR(graph.output(2)[0], 0.5682, 1e-4);  // handedness
  EXPECT_NEAR(*std::min_element(landmarks.begin(), landmarks.end()), 0.0001, 1e-4);
  EXPECT_NEAR(*std::max_element(landmarks.begin(), landmarks.end()), 178.665, 2e-3);
  EXPECT_NEAR(*std::min_element(world.begin(), world.end()), -0.0842, 1e-4);
  EXPECT_NEAR(*std::max_element(world.begin(), world.end()), 0.0804, 1e-4);
}

// The palm model's two concatenated heads land side by side in one output buffer:
// equal inputs must give equal outputs whatever ran before (no stale rows).
TEST(RealModels, PalmOutputsAreCompleteAndRepeatable) {
  ThreadPool pool(2);
  XnnGraph graph(load(real_model_bytes(0)), pool);
  std::fill(graph.input(0).begin(), graph.input(0).end(), 0.5f);
  graph.run();
  // The first output is copied because the output buffer is overwritten by the next run.
  const std::vector<float> first(graph.output(0).begin(), graph.output(0).end());
  // A different input in between would leave different stale values in any row the third run fails
  // to write.
  std::fill(graph.input(0).begin(), graph.input(0).end(), 0.1f);
  graph.run();
  std::fill(graph.input(0).begin(), graph.input(0).end(), 0.5f);
  graph.run();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), graph.output(0).begin()));
  // Rows of both heads were written (a NaN-free, non-constant block in each half).
  const auto out = graph.output(0);
  // The output holds 2016 rows of 18 values. Rows 0 and 1151 are the first and last rows of the
  // first head, and rows 1152 and 2015 belong to the second head. row * 18 is the first value of a
  // row.
  for (std::size_t row : {std::size_t{0}, std::size_t{1151}, std::size_t{1152}, std::size_t{2015}}) {
    EXPECT_TRUE(std::isfinite(out[row * 18])) << row;
  }
  // Value 4 of the last first-head row, at index 20722, must differ from value 4 of the first
  // second-head row. Equal values would suggest one head's block was copied over the other.
  EXPECT_NE(out[1151 * 18 + 4], out[1152 * 18 + 4]);
}

// ---- tiny graphs through XNNPACK -----------------------------------------------------------

TEST(TinyModels, ComputeTheirReferenceValues) {
  // Hand-checked: input all 0.5. The palm-like graph's output concatenates the resized
  // PReLU map with the 1x1 convolution, whose every pixel is (0.5, 0.5, 0.75, -0.25).
  ThreadPool pool(1);
  // The output holds 128 values. Indices 0 to 63 come from the resized PReLU map, and from 64 on
  // the convolution, four channels per pixel.
  XnnGraph palm(load(tiny_palm_like_model()), pool);
  std::fill(palm.input(0).begin(), palm.input(0).end(), 0.5f);
  palm.run();
  const auto out = palm.output(0);
  ASSERT_EQ(out.size(), 128u);
  EXPECT_FLOAT_EQ(out[64], 0.5f);
  EXPECT_FLOAT_EQ(out[65], 0.5f);
  EXPECT_FLOAT_EQ(out[66], 0.75f);
  EXPECT_FLOAT_EQ(out[67], -0.25f);
  // ADD of the max-pooled conv and the channel-padded input (0.5, 0.5, 0, 0); PReLU
  // halves the negative channel; resizing a constant map keeps the constant.
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  // Channels 0 and 1 are 0.5 from the pooled convolution plus 0.5 from the input, giving 1.0.
  // Channel 2 is 0.75 + 0. Channel 3 is -0.25 + 0, which PReLU halves to -0.125.
  EXPECT_FLOAT_EQ(out[1], 1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.75f);
  EXPECT_FLOAT_EQ(out[3], -0.125f);
  // Index 63 is channel 3 (63 % 4) of the last pixel, so it matches out[3] because the map is
  // constant.
  EXPECT_FLOAT_EQ(out[63], -0.125f);

  // The landmark-like graph on a constant input: the RELU6 conv gives the same value
  // in the interior; its sigmoid heads stay strictly inside (0, 1).
  XnnGraph landmark(load(tiny_landmark_like_model()), pool);
  std::fill(landmark.input(0).begin(), landmark.input(0).end(), 0.5f);
  landmark.run();
  // The landmark-like graph's first output holds exactly two values.
  ASSERT_EQ(landmark.output(0).size(), 2u);
  for (float v : landmark.output(0)) {
    EXPECT_GT(v, 0.0f);
    EXPECT_LT(v, 1.0f);
  }
}

// Feeding swapped channels scaled by 255 to the folded graph gives what the original
// graph gives for the plain input.
TEST(TinyModels, InputTransformFoldsIntoTheFirstConvolution) {
  ThreadPool pool(1);
  XnnGraph plain(load(tiny_landmark_like_model()), pool);
  TfliteModel folded_model = load(tiny_landmark_like_model());
  // Channel i of the raw input feeds channel swap[i] of the original graph.
  const int swap[] = {1, 0};
  // Rewrites input 0's first convolution so it takes channel-swapped values in 0..255 and divides
  // them by 255 itself.
  folded_model.fold_input_transform(0, swap, 255.0f);
  XnnGraph folded(std::move(folded_model), pool);
  // Steps two values at a time, treating each pair as the two channels of one pixel. For i = 2, a
  // = 74 and b = 187, so plain gets 74/255 and 187/255 while folded gets 187 and 74.
  for (std::size_t i = 0; i < plain.input(0).size(); i += 2) {
    const float a = static_cast<float>((i * 37) % 256), b = static_cast<float>((i * 91 + 5) % 256);
    plain.input(0)[i] = a / 255.0f;
    plain.input(0)[i + 1] = b / 255.0f;
    folded.input(0)[i] = b;  // swapped, raw
    folded.input(0)[i + 1] = a;
  }
  plain.run();
  folded.run();
  // The 1e-5 tolerance absorbs rounding from scaling the weights instead of the input.
  for (std::size_t i = 0; i < plain.output(0).size(); ++i) EXPECT_NEAR(folded.output(0)[i], plain.output(0)[i], 1e-5);

  // The palm-like graph's input also feeds a max-pool: nothing to fold into.
  TfliteModel palm = load(tiny_palm_like_model());
  EXPECT_THROW(palm.fold_input_transform(0, swap, 255.0f), ModelError);
}

// ---- refusals -------------------------------------------------------------------------------

// A tiny graph with one thing wrong, and the words the refusal must contain.
struct Refusal {
  // Label shown through SCOPED_TRACE when a case fails.
  const char* name;
  // Builds the damaged model lazily inside the loop.
  std::function<Bytes()> build;
  // Substring that the ModelError text must contain.
  const char* message;
};

// Builds one operator reading the input and writing the output, both also graph input and output.
// Type 0 is the TFLite FLOAT32 tensor type.
Bytes one_op_model(std::int32_t builtin, std::vector<std::int32_t> in_shape, std::vector<std::int32_t> out_shape,
                   std::uint8_t options_type = 0, TfliteBuilder::Options options = {}, std::int8_t type = 0) {
  TfliteBuilder b;
  const int in = b.value(std::move(in_shape), type);
  const int out = b.value(std::move(out_shape), type);
  b.op(builtin, {in}, {out}, options_type, std::move(options));
  return b.finish({in}, {out});
}

// The weights are laid out as [output channels, height, width, input channels], so 3 * 3 * 3 * 2 =
// 54 values give 3 output channels. The -1 leaves out the bias. The default options give stride 1
// with SAME padding, so the reader computes [1,4,4,3].
Bytes conv_model(std::vector<std::int32_t> out_shape, TfliteBuilder::Options options = TfliteBuilder::conv_options(0, 1)) {
  TfliteBuilder b;
  const int in = b.value({1, 4, 4, 2});
  const int w = b.constant_f32({3, 3, 3, 2}, std::vector<float>(54, 0.1f));
  const int out = b.value(std::move(out_shape));
  b.op(op::CONV_2D, {in, w, -1}, {out}, opt::CONV_2D, std::move(options));
  return b.finish({in}, {out});
}

TEST(ModelReader, RefusesWhatItCannotRun) {
  const Refusal cases[] = {
      {"empty file", [] { return Bytes{}; }, "too short"},
      {"foreign file", [] { return Bytes(64, 'x'); }, "no TFL3 identifier"},
      {"schema version", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2});
         const int out = b.value({1, 2});
         b.op(op::LOGISTIC, {in}, {out});
         // The third argument sets the schema version written into the model, here 2.
         return b.finish({in}, {out}, 2);
       }, "schema version 2"},
      {"unsupported operator", [] { return one_op_model(op::SOFTMAX, {1, 4}, {1, 4}); }, "builtin operator 25 is not supported"},
      {"int8 tensor", [] { return one_op_model(op::LOGISTIC, {1, 4}, {1, 4}, 0, {}, TfliteBuilder::INT8); }, "tensor type 9"},
      {"wrong options table", [] {
         return one_op_model(op::LOGISTIC, {1, 4}, {1, 4}, opt::ADD, TfliteBuilder::scalar_options<std::int8_t>(0, 0));
       }, "builtin options type 11, expected 0"},
      {"conv output shape", [] { return conv_model({1, 4, 4, 4}); }, "does not match the computed [1,4,4,3]"},
      {"conv zero stride", [] { return conv_model({1, 4, 4, 3}, TfliteBuilder::conv_options(0, 0)); }, "stride out of range"},
      {"conv TANH activation", [] { return conv_model({1, 4, 4, 3}, TfliteBuilder::conv_options(0, 1, 4)); },
       "fused activation 4 is not supported"},
      {"huge pooling window", [] {
         // A window width close to the int32 maximum, so the size arithmetic must be bounded
         // before it can overflow.
         return one_op_model(op::MAX_POOL_2D, {1, 4, 4, 1}, {1, 4, 4, 1}, opt::POOL_2D,
                             TfliteBuilder::pool_options(0, 1, 2147483394));
       }, "pooling window"},
      {"negative dimension", [] { return one_op_model(op::LOGISTIC, {1, -4}, {1, -4}); }, "dimension below 1"},
      {"buffer size", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2, 2, 2});
         // Two FLOAT32 slopes need 8 bytes, but the buffer has only 7.
         const int slope = b.raw_tensor({2}, TfliteBuilder::FLOAT32, Bytes(7, 0));
         const int out = b.value({1, 2, 2, 2});
         b.op(op::PRELU, {in, slope}, {out});
         return b.finish({in}, {out});
       }, "buffer holds 7 bytes"},
      {"index out of range", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2});
         const int out = b.value({1, 2});
         // in is tensor 0, so in + 7 points at index 7 in a model that has only two tensors.
         b.op(op::LOGISTIC, {in + 7}, {out});
         return b.finish({in}, {out});
       }, "input tensor index 7 out of range"},
      {"use before definition", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2});
         const int mid = b.value({1, 2});
         const int out = b.value({1, 2});
         // Operators are listed out of order: mid is read here before the next operator writes it,
         // so the reader requires every value to be computed earlier in the list.
         b.op(op::LOGISTIC, {mid}, {out});
         b.op(op::LOGISTIC, {in}, {mid});
         return b.finish({in}, {out});
       }, "used before any operator computes it"},
      {"output written twice", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2});
         const int out = b.value({1, 2});
         b.op(op::LOGISTIC, {in}, {out});
         // A second writer of the same tensor is refused even though both operators compute the
         // same thing.
         b.op(op::LOGISTIC, {in}, {out});
         return b.finish({in}, {out});
       }, "already computed"},
      {"broadcast add", [] {
         TfliteBuilder b;
         const int x = b.value({1, 2, 2, 2});
         // y matches x only in its channel count, so ADD would need to broadcast over height and
         // width.
         const int y = b.value({1, 1, 1, 2});
         const int out = b.value({1, 2, 2, 2});
         b.op(op::ADD, {x, y}, {out}, opt::ADD, TfliteBuilder::scalar_options<std::int8_t>(0, 0));
         return b.finish({x, y}, {out});
       }, "broadcasting is not supported"},
      {"concatenation read by another operator", [] {
         TfliteBuilder b;
         const int x = b.value({1, 2});
         const int y = b.value({1, 2});
         const int a = b.value({1, 2});
         const int c = b.value({1, 2});
         b.op(op::LOGISTIC, {x}, {a});
         b.op(op::LOGISTIC, {y}, {c});
         const int cat = b.value({1, 4});
         b.op(op::CONCATENATION, {a, c}, {cat}, opt::CONCATENATION, TfliteBuilder::scalar_options<std::int32_t>(0, 1));
         const int out = b.value({1, 4});
         b.op(op::LOGISTIC, {cat}, {out});
         return b.finish({x, y}, {out});
       }, "supported only as a graph output that no operator reads"},
      {"mean over channels", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2, 2, 3});
         // Axis 3 is the channel axis of the NHWC input.
         const int axes = b.constant_i32({1}, {3});
         const int out = b.value({1, 2, 2});
         b.op(op::MEAN, {in, axes}, {out}, opt::REDUCER, TfliteBuilder::scalar_options<std::uint8_t>(0, 0));
         return b.finish({in}, {out});
       }, "only the mean over height and width"},
      {"graph output never computed", [] {
         TfliteBuilder b;
         const int in = b.value({1, 2});
         const int out = b.value({1, 2});
         const int other = b.value({1, 2});
         b.op(op::LOGISTIC, {in}, {out});
         // The graph output is other, which nothing writes, while out is computed but is not an
         // output.
         return b.finish({in}, {other});
       }, "computed by no operator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A substring match leaves room for the label prefix and any extra detail in the message.
    EXPECT_THAT(load_error(c.build()), HasSubstr(c.message));
  }
}

TEST(ModelReader, ErrorsNameTheModel) {
  try {
    // Sixteen zero bytes are refused, and the test checks that the message begins with the label
    // followed by ": ".
    load(Bytes(16, 0), "bundle.task: member hand_detector.tflite");
    FAIL() << "loaded";
  } catch (const ModelError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("bundle.task: member hand_detector.tflite: "));
  }
}

// Every prefix of a model and thousands of byte flips: refused or loaded, never a crash
// (run under the sanitizers in the fuzz build, and here under plain checks).
TEST(ModelReader, SurvivesTruncationAndCorruption) {
  ThreadPool pool(1);
  int runnable = 0;
  for (const Bytes& model : {tiny_palm_like_model(), tiny_landmark_like_model()}) {
    // Covers every strict prefix, from empty up to one byte short, and each one must be refused.
    for (std::size_t n = 0; n < model.size(); ++n) {
      EXPECT_THAT(load_error(Bytes(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(n))),
                  ::testing::Not(::testing::Eq("(loaded)")))
          << n;
    }
    // A fixed-seed 32-bit linear congruential generator with unsigned wraparound, so the same 3000
    // damaged variants are produced on every run.
    std::uint32_t state = 12345;
    for (int round = 0; round < 3000; ++round) {
      Bytes damaged = model;
      for (int k = 0; k < 3; ++k) {
        state = state * 1664525u + 1013904223u;
        // The low bits of state pick the byte position and bits 24 to 31 pick which bit to flip,
        // three flips per variant.
        damaged[state % damaged.size()] ^= static_cast<std::uint8_t>(1u << ((state >> 24) % 8));
      }
      // Refused, or loaded and then runnable: a graph that passes the checks must never
      // make XNNPACK read or write out of bounds (XNNPACK may still refuse it).
      try {
        TfliteModel m = load(damaged);
        XnnGraph graph(std::move(m), pool);
        for (std::size_t i = 0; i < graph.model().inputs.size(); ++i) {
          std::fill(graph.input(i).begin(), graph.input(i).end(), 0.25f);
        }
        graph.run();
        ++runnable;
      } catch (const ModelError&) {
      }
    }
  }
  // At least one variant must reach graph.run(), otherwise the run path was never exercised.
  EXPECT_GT(runnable, 0) << "no damaged variant loaded: the flips never hit harmless bytes";
  // The real palm model cut short at a few places, including inside the weights.
  const Bytes palm = real_model_bytes(0);
  // Cuts inside the header (7 bytes), at 4096, at the middle and one byte short of the full file.
  for (std::size_t n : {std::size_t{7}, std::size_t{4096}, palm.size() / 2, palm.size() - 1}) {
    EXPECT_THAT(load_error(Bytes(palm.begin(), palm.begin() + static_cast<std::ptrdiff_t>(n))),
                ::testing::Not(::testing::Eq("(loaded)")));
  }
}

// ---- the bundle --------------------------------------------------------------------------

Bytes zip_bytes(const std::vector<std::pair<std::string, Bytes>>& members, bool deflate = false) {
  // The process id in the name keeps test processes running at the same time from sharing one
  // temporary file.
  const auto path = std::filesystem::temp_directory_path() / ("tavrix_bundle_test_" + std::to_string(::getpid()) + ".zip");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // These are non-fatal checks because the helper returns bytes rather than void, as gtest's
  // ASSERT macros require.
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : members) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const auto index = zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::ifstream in(path, std::ios::binary);
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return out;
}

// Reads from an in-memory archive labelled hand_landmarker.task, returning the ModelError text or
// "(read)" on success.
std::string bundle_error(const Bytes& archive) {
  const std::string_view names[] = {"hand_detector.tflite", "hand_landmarks_detector.tflite"};
  try {
    read_bundle_members(archive, "hand_landmarker.task", names);
  } catch (const ModelError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(ModelBundle, ReadsMembersIntoAlignedMemory) {
  for (bool deflate : {false, true}) {
    const Bytes palm = tiny_palm_like_model(), landmarks = tiny_landmark_like_model();
    const Bytes archive =
        zip_bytes({{"hand_detector.tflite", palm}, {"hand_landmarks_detector.tflite", landmarks}}, deflate);
    // Names are asked for in the reverse of archive order, and the members come back in the order
    // of names.
    const std::string_view names[] = {"hand_landmarks_detector.tflite", "hand_detector.tflite"};
    const auto members = read_bundle_members(archive, "bundle", names);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(std::equal(landmarks.begin(), landmarks.end(), members[0].data()));
    EXPECT_TRUE(std::equal(palm.begin(), palm.end(), members[1].data()));
    // The first member must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(members[0].data()) % 64, 0u);
  }
}

TEST(ModelBundle, RefusesDamagedBundles) {
  const Bytes palm = tiny_palm_like_model(), landmarks = tiny_landmark_like_model();
  const Bytes good = zip_bytes({{"hand_detector.tflite", palm}, {"hand_landmarks_detector.tflite", landmarks}});
  // The stored palm member's bytes start right after its local header and name.
  const auto palm_at = static_cast<std::size_t>(std::search(good.begin(), good.end(), palm.begin(), palm.begin() + 16) - good.begin());
  Bytes crc_broken = good;
  // Corrupts one data byte while leaving headers and lengths intact, so only the CRC check can
  // catch it. The palm model must be longer than 100 bytes for this.
  crc_broken[palm_at + 100] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes archive;
    const char* message;
  };
  const Case cases[] = {
      {"not a zip", Bytes(100, 'z'), "not a readable model bundle"},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), "not a readable model bundle"},
      {"missing member", zip_bytes({{"hand_detector.tflite", palm}}), "member hand_landmarks_detector.tflite: missing"},
      {"CRC mismatch", crc_broken, "member hand_detector.tflite: damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(bundle_error(c.archive), HasSubstr(c.message));
  }
}

TEST(ModelBundle, MissingFileIsAModelError) {
  const std::string_view names[] = {"hand_detector.tflite"};
  // The path overload must turn an unreadable file into a ModelError rather than some other
  // exception.
  EXPECT_THROW(read_bundle_members(std::filesystem::path("/nonexistent/hand_landmarker.task"), names), ModelError);
}

}  // namespace
}  // namespace darrowin
