// The host kernels that replace XNNPACK's convolutions (depthwise, 1x1, first layer),
// elementwise operators and the palm model's residual blocks and stride-2 joins:
// checked against a direct evaluation of the operator on awkward shapes (channel
// tails, odd sizes, maps smaller than the kernel, both strides), and, inside the real
// models, against the all-XNNPACK graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "darrowin/vision/hand_tracker.h"
#include "darrowin/vision/inference/add_prelu.h"
#include "darrowin/vision/inference/depthwise_convolution.h"
#include "darrowin/vision/inference/downsample_join.h"
#include "darrowin/vision/inference/model_bundle.h"
#include "darrowin/vision/inference/patch_convolution.h"
#include "darrowin/vision/inference/pointwise_convolution.h"
#include "darrowin/vision/inference/residual_block.h"
#include "darrowin/vision/inference/xnn_graph.h"
#include "vision_test_support.h"

namespace darrowin {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

std::vector<float> random_values(std::size_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// TensorFlow's SAME padding in front of the input.
int same_pad_before(int in, int out, int kernel, int stride) {
  return std::max((out - 1) * stride + kernel - in, 0) / 2;
}

// A SAME-padded depthwise convolution over a height x width x channels map.
DepthwiseShape same_shape(int height, int width, int channels, int kernel, int stride, bool relu6) {
  DepthwiseShape s;
  s.in_height = height;
  s.in_width = width;
  s.channels = channels;
  s.kernel = kernel;
  s.stride = stride;
  s.out_height = (height + stride - 1) / stride;
  s.out_width = (width + stride - 1) / stride;
  s.pad_top = same_pad_before(height, s.out_height, kernel, stride);
  s.pad_left = same_pad_before(width, s.out_width, kernel, stride);
  s.min = relu6 ? 0.0f : -INF;
  s.max = relu6 ? 6.0f : INF;
  return s;
}

std::vector<float> direct_depthwise(const DepthwiseShape& s, const std::vector<float>& in,
                                    const std::vector<float>& filter, const std::vector<float>& bias) {
  std::vector<float> out(static_cast<std::size_t>(s.out_height * s.out_width * s.channels));
  for (int oy = 0; oy < s.out_height; ++oy) {
    for (int ox = 0; ox < s.out_width; ++ox) {
      for (int c = 0; c < s.channels; ++c) {
        double acc = bias[static_cast<std::size_t>(c)];
        for (int ky = 0; ky < s.kernel; ++ky) {
          for (int kx = 0; kx < s.kernel; ++kx) {
            const int iy = oy * s.stride - s.pad_top + ky, ix = ox * s.stride - s.pad_left + kx;
            if (iy < 0 || iy >= s.in_height || ix < 0 || ix >= s.in_width) continue;
            acc += double(in[static_cast<std::size_t>((iy * s.in_width + ix) * s.channels + c)]) *
                   filter[static_cast<std::size_t>((ky * s.kernel + kx) * s.channels + c)];
          }
        }
        out[static_cast<std::size_t>((oy * s.out_width + ox) * s.channels + c)] =
            static_cast<float>(std::min<double>(std::max<double>(acc, s.min), s.max));
      }
    }
  }
  return out;
}

TEST(HostDepthwise, MatchesADirectEvaluation) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: XNNPACK runs these layers";
  struct Case {
    int height, width, channels, kernel, stride;
    bool relu6;
  };
  const Case cases[] = {
      {12, 12, 32, 5, 1, false},  // the palm's layers: whole channel groups
      {12, 12, 32, 5, 2, false},  // stride 2 on an even map: the odd padding pixel goes after
      {9, 7, 40, 3, 1, true},     // a channel tail (40 = 2 x 16 + 8), RELU6 clamp
      {13, 11, 24, 3, 2, true},   // odd sizes, stride 2
      {7, 7, 17, 5, 1, false},    // more edge than interior columns
      {3, 2, 16, 5, 1, false},    // a map smaller than the kernel: every tap checked
      {1, 1, 5, 3, 2, false},     // one pixel, fewer channels than a group
      {30, 30, 48, 5, 1, false},  // enough rows to be split by rows across threads
  };
  ThreadPool two(2);
  for (const auto& c : cases) {
    const DepthwiseShape s = same_shape(c.height, c.width, c.channels, c.kernel, c.stride, c.relu6);
    const std::string label = std::to_string(c.height) + "x" + std::to_string(c.width) + "x" +
                              std::to_string(c.channels) + " k" + std::to_string(c.kernel) + " s" +
                              std::to_string(c.stride);
    ASSERT_TRUE(host_depthwise_supports(s)) << label;
    const auto in = random_values(static_cast<std::size_t>(c.height * c.width * c.channels), 1, -4.0f, 4.0f);
    const auto filter = random_values(static_cast<std::size_t>(c.kernel * c.kernel * c.channels), 2);
    const auto bias = random_values(static_cast<std::size_t>(c.channels), 3);
    const auto expected = direct_depthwise(s, in, filter, bias);
    const DepthwiseConvolution conv(s, filter.data(), bias.data());
    for (pthreadpool_t pool : {static_cast<pthreadpool_t>(nullptr), two.get()}) {
      // A poisoned output shows any element the kernel failed to write.
      std::vector<float> out(expected.size(), std::numeric_limits<float>::quiet_NaN());
      conv.run(in.data(), out.data(), pool);
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 1e-4f) << label << (pool ? " on 2 threads" : "") << " at " << i;
      }
    }
  }
}

TEST(HostDepthwise, RefusesShapesItDoesNotHandle) {
  DepthwiseShape s{8, 8, 16, 8, 8, 3, 1, 1, 1, -INF, INF};
  EXPECT_TRUE(host_depthwise_supports(s));
  auto with = [&](auto change) {
    DepthwiseShape t = s;
    change(t);
    return host_depthwise_supports(t);
  };
  EXPECT_FALSE(with([](DepthwiseShape& t) { t.kernel = 7; }));
  EXPECT_FALSE(with([](DepthwiseShape& t) { t.stride = 3; }));
  EXPECT_FALSE(with([](DepthwiseShape& t) { t.pad_top = 3; }));
  EXPECT_FALSE(with([](DepthwiseShape& t) { t.out_height = 20; }));  // rows that see no input
  EXPECT_FALSE(with([](DepthwiseShape& t) { t.channels = 0; }));
}

TEST(HostElementwise, AddsAndAppliesTheSlopeToNegativesOnly) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: XNNPACK runs these operators";
  const std::size_t pixels = 150, channels = 20;  // a channel tail and a partial last task
  const auto a = random_values(pixels * channels, 4);
  const auto b = random_values(pixels * channels, 5);
  const auto slope = random_values(channels, 6, 0.0f, 0.5f);
  ThreadPool two(2);
  const AddPrelu add_prelu(pixels, channels, slope.data());
  const AddPrelu add_only(pixels, channels, nullptr);
  for (pthreadpool_t pool : {static_cast<pthreadpool_t>(nullptr), two.get()}) {
    std::vector<float> joined(a.size(), NAN), sum(a.size(), NAN), activated(a.size(), NAN);
    add_prelu.run(a.data(), b.data(), joined.data(), pool);
    add_only.run(a.data(), b.data(), sum.data(), pool);
    add_prelu.run(a.data(), nullptr, activated.data(), pool);
    for (std::size_t i = 0; i < a.size(); ++i) {
      const float s = a[i] + b[i];
      const float k = slope[i % channels];
      ASSERT_FLOAT_EQ(joined[i], s < 0.0f ? s * k : s) << i;
      ASSERT_FLOAT_EQ(sum[i], s) << i;
      ASSERT_FLOAT_EQ(activated[i], a[i] < 0.0f ? a[i] * k : a[i]) << i;
    }
  }
  // In place, as the graph may bind it.
  std::vector<float> inout = a;
  add_prelu.run(inout.data(), b.data(), inout.data(), nullptr);
  EXPECT_FLOAT_EQ(inout[7], (a[7] + b[7]) < 0 ? (a[7] + b[7]) * slope[7] : a[7] + b[7]);
}

TEST(HostPointwise, MatchesADirectEvaluation) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: XNNPACK runs these layers";
  struct Case {
    std::size_t pixels;
    int in, out;
    bool relu6;
  };
  const Case cases[] = {
      {3136, 24, 144, true},  // many pixels: split by bands; 144 = 4 full slices + a half
      {49, 1152, 192, false}, // few pixels: split by weight slices
      {7, 5, 24, false},      // a partial tile and a partial slice only
      {601, 40, 40, true},    // bands that do not divide the pixels
  };
  ThreadPool two(2);
  for (const auto& c : cases) {
    const auto in = random_values(c.pixels * static_cast<std::size_t>(c.in), 20, -2.0f, 2.0f);
    const auto filter = random_values(static_cast<std::size_t>(c.out * c.in), 21, -0.5f, 0.5f);
    const auto bias = random_values(static_cast<std::size_t>(c.out), 22);
    const float lo = c.relu6 ? 0.0f : -INF, hi = c.relu6 ? 6.0f : INF;
    std::vector<float> expected(c.pixels * static_cast<std::size_t>(c.out));
    for (std::size_t p = 0; p < c.pixels; ++p) {
      for (int n = 0; n < c.out; ++n) {
        double acc = bias[static_cast<std::size_t>(n)];
        for (int k = 0; k < c.in; ++k) {
          acc += double(in[p * static_cast<std::size_t>(c.in) + static_cast<std::size_t>(k)]) *
                 filter[static_cast<std::size_t>(n * c.in + k)];
        }
        expected[p * static_cast<std::size_t>(c.out) + static_cast<std::size_t>(n)] =
            static_cast<float>(std::min<double>(std::max<double>(acc, lo), hi));
      }
    }
    const PointwiseConvolution conv(c.pixels, c.in, c.out, filter.data(), bias.data(), lo, hi);
    for (pthreadpool_t pool : {static_cast<pthreadpool_t>(nullptr), two.get()}) {
      // One spare element past the end shows a store beyond the last channel.
      std::vector<float> out(expected.size() + 1, std::numeric_limits<float>::quiet_NaN());
      conv.run(in.data(), out.data(), pool);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 1e-4f * std::max(1.0f, std::abs(expected[i])))
            << c.pixels << "x" << c.in << "->" << c.out << (pool ? " on 2 threads" : "") << " at " << i;
      }
      EXPECT_TRUE(std::isnan(out.back()));
    }
  }
}

TEST(HostDownsampleJoin, PoolsPadsAddsAndActivates) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: XNNPACK runs these operators";
  struct Case {
    int height, width, in_channels, channels;
  };
  // The palm's doubling joins, and channel counts that split a register.
  const Case cases[] = {{12, 12, 32, 64}, {3, 5, 24, 40}, {1, 1, 8, 8}};
  ThreadPool two(2);
  for (const auto& c : cases) {
    const auto cin = static_cast<std::size_t>(c.in_channels), cout = static_cast<std::size_t>(c.channels);
    const auto x = random_values(static_cast<std::size_t>(4 * c.height * c.width) * cin, 30);
    const auto z = random_values(static_cast<std::size_t>(c.height * c.width) * cout, 31);
    const auto slope = random_values(cout, 32, 0.0f, 0.5f);
    std::vector<float> expected(z.size());
    for (int oy = 0; oy < c.height; ++oy) {
      for (int ox = 0; ox < c.width; ++ox) {
        for (std::size_t ch = 0; ch < cout; ++ch) {
          float shortcut = 0.0f;  // the zero padding channels
          if (ch < cin) {
            shortcut = -INF;
            for (int dy = 0; dy < 2; ++dy) {
              for (int dx = 0; dx < 2; ++dx) {
                const auto at = static_cast<std::size_t>((2 * oy + dy) * 2 * c.width + 2 * ox + dx) * cin + ch;
                shortcut = std::max(shortcut, x[at]);
              }
            }
          }
          const auto at = static_cast<std::size_t>(oy * c.width + ox) * cout + ch;
          const float v = z[at] + shortcut;
          expected[at] = v < 0.0f ? v * slope[ch] : v;
        }
      }
    }
    const DownsampleJoin join(c.height, c.width, c.in_channels, c.channels, slope.data());
    for (pthreadpool_t pool : {static_cast<pthreadpool_t>(nullptr), two.get()}) {
      std::vector<float> y(z.size(), std::numeric_limits<float>::quiet_NaN());
      join.run(x.data(), z.data(), y.data(), pool);
      for (std::size_t i = 0; i < y.size(); ++i) {
        ASSERT_FLOAT_EQ(y[i], expected[i]) << c.height << "x" << c.width << "x" << c.channels << " at " << i;
      }
    }
  }
}

TEST(HostPatchConvolution, MatchesADirectEvaluation) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: XNNPACK runs these layers";
  struct Case {
    int height, width, channels, out_channels, kernel, stride;
    bool relu6;
  };
  const Case cases[] = {
      {20, 20, 3, 32, 5, 2, false},  // the palm's first layer, scaled down: odd padding after
      {22, 18, 3, 24, 3, 2, true},   // the landmark model's: a partial weight slice, RELU6
      {9, 13, 1, 40, 3, 1, false},   // one channel, stride 1, edges on both sides
      {3, 3, 4, 8, 5, 1, false},     // a kernel wider than the image: edges only
  };
  ThreadPool two(2);
  for (const auto& c : cases) {
    PatchShape s;
    s.in_height = c.height;
    s.in_width = c.width;
    s.in_channels = c.channels;
    s.out_channels = c.out_channels;
    s.kernel_height = s.kernel_width = c.kernel;
    s.stride = c.stride;
    s.out_height = (c.height + c.stride - 1) / c.stride;
    s.out_width = (c.width + c.stride - 1) / c.stride;
    s.pad_top = same_pad_before(c.height, s.out_height, c.kernel, c.stride);
    s.pad_left = same_pad_before(c.width, s.out_width, c.kernel, c.stride);
    s.min = c.relu6 ? 0.0f : -INF;
    s.max = c.relu6 ? 6.0f : INF;
    const std::string label = std::to_string(c.height) + "x" + std::to_string(c.width) + "x" +
                              std::to_string(c.channels) + " k" + std::to_string(c.kernel) + " s" +
                              std::to_string(c.stride);
    ASSERT_TRUE(PatchConvolution::supported(s)) << label;
    const auto in = random_values(static_cast<std::size_t>(c.height * c.width * c.channels), 40);
    const auto filter =
        random_values(static_cast<std::size_t>(c.out_channels * c.kernel * c.kernel * c.channels), 41);  // OHWI
    const auto bias = random_values(static_cast<std::size_t>(c.out_channels), 42);
    std::vector<float> expected(static_cast<std::size_t>(s.out_height * s.out_width * c.out_channels));
    for (int oy = 0; oy < s.out_height; ++oy) {
      for (int ox = 0; ox < s.out_width; ++ox) {
        for (int n = 0; n < c.out_channels; ++n) {
          double acc = bias[static_cast<std::size_t>(n)];
          for (int ky = 0; ky < c.kernel; ++ky) {
            for (int kx = 0; kx < c.kernel; ++kx) {
              const int iy = oy * c.stride - s.pad_top + ky, ix = ox * c.stride - s.pad_left + kx;
              if (iy < 0 || iy >= c.height || ix < 0 || ix >= c.width) continue;
              for (int ch = 0; ch < c.channels; ++ch) {
                acc += double(in[static_cast<std::size_t>((iy * c.width + ix) * c.channels + ch)]) *
                       filter[static_cast<std::size_t>(((n * c.kernel + ky) * c.kernel + kx) * c.channels + ch)];
              }
            }
          }
          expected[static_cast<std::size_t>((oy * s.out_width + ox) * c.out_channels + n)] =
              static_cast<float>(std::min<double>(std::max<double>(acc, s.min), s.max));
        }
      }
    }
    const PatchConvolution conv(s, filter.data(), bias.data());
    for (pthreadpool_t pool : {static_cast<pthreadpool_t>(nullptr), two.get()}) {
      std::vector<float> out(expected.size() + 1, std::numeric_limits<float>::quiet_NaN());
      conv.run(in.data(), out.data(), pool);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 1e-4f * std::max(1.0f, std::abs(expected[i])))
            << label << (pool ? " on 2 threads" : "") << " at " << i;
      }
      EXPECT_TRUE(std::isnan(out.back())) << label << ": wrote past the last channel";
    }
  }
}

TEST(HostResidualBlock, MatchesTheOperatorsItReplaces) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: XNNPACK runs these layers";
  struct Case {
    int height, width, channels, out_channels, kernel, stride;
    bool skip, prelu;
  };
  const Case cases[] = {
      // The palm model's block (skip = the input, PReLU); band pixel counts that are and
      // are not multiples of the 6-pixel tile; one and several weight slices.
      {12, 12, 32, 32, 5, 1, true, true},
      {7, 5, 64, 64, 5, 1, true, true},
      {1, 1, 32, 32, 5, 1, true, true},
      // The landmark model's depthwise and projection: fewer output channels than a
      // slice, with a skip tensor of its own, or stride 2 and nothing after it.
      {14, 14, 144, 24, 3, 1, true, false},
      {15, 13, 40, 80, 5, 2, false, false},
      {40, 9, 96, 40, 3, 1, false, true},
  };
  ThreadPool two(2);
  for (const auto& c : cases) {
    const DepthwiseShape s = same_shape(c.height, c.width, c.channels, c.kernel, c.stride, false);
    const std::string label = std::to_string(c.height) + "x" + std::to_string(c.width) + "x" +
                              std::to_string(c.channels) + "->" + std::to_string(c.out_channels);
    const auto channels = static_cast<std::size_t>(c.channels), outs = static_cast<std::size_t>(c.out_channels);
    const std::size_t pixels = static_cast<std::size_t>(s.out_height * s.out_width);
    const auto x = random_values(static_cast<std::size_t>(c.height * c.width) * channels, 10);
    const auto dw_filter = random_values(static_cast<std::size_t>(c.kernel * c.kernel) * channels, 11);
    const auto dw_bias = random_values(channels, 12);
    const auto conv_filter = random_values(outs * channels, 13, -0.3f, 0.3f);  // [out][in]
    const auto conv_bias = random_values(outs, 14);
    const auto slope = random_values(outs, 15, 0.0f, 0.5f);
    // The palm's skip is the block's input; the landmark's another tensor.
    const auto own_skip = random_values(pixels * outs, 16);
    const float* skip = !c.skip ? nullptr : (c.channels == c.out_channels && c.stride == 1 ? x.data() : own_skip.data());
    // The operators one after another.
    const auto t = direct_depthwise(s, x, dw_filter, dw_bias);
    std::vector<float> expected(pixels * outs);
    for (std::size_t p = 0; p < pixels; ++p) {
      for (std::size_t o = 0; o < outs; ++o) {
        double acc = conv_bias[o];
        for (std::size_t k = 0; k < channels; ++k) acc += double(t[p * channels + k]) * conv_filter[o * channels + k];
        if (skip != nullptr) acc += skip[p * outs + o];
        expected[p * outs + o] = static_cast<float>(c.prelu && acc < 0 ? acc * slope[o] : acc);
      }
    }
    ASSERT_TRUE(ResidualBlock::block_supported(s)) << label;
    const ResidualBlock block(s, dw_filter.data(), dw_bias.data(), c.out_channels, conv_filter.data(),
                              conv_bias.data(), c.prelu ? slope.data() : nullptr);
    for (pthreadpool_t pool : {static_cast<pthreadpool_t>(nullptr), two.get()}) {
      std::vector<float> y(expected.size() + 1, std::numeric_limits<float>::quiet_NaN());
      block.run(x.data(), skip, y.data(), pool);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NEAR(y[i], expected[i], 1e-4f * std::max(1.0f, std::abs(expected[i])))
            << label << (pool ? " on 2 threads" : "") << " at " << i;
      }
      EXPECT_TRUE(std::isnan(y.back())) << label << ": wrote past the last channel";
    }
  }
}

// The real models give the same outputs whether their depthwise and elementwise layers
// run on the host kernels or in XNNPACK, on one thread and on two, run after run (the
// buffers passed between steps are shared, so a wrong lifetime would show here).
TEST(HostKernelsInRealModels, AgreeWithXnnpack) {
  if (!host_depthwise_available()) GTEST_SKIP() << "this CPU has no AVX-512F: the graphs are all XNNPACK";
  const std::string_view names[] = {HAND_DETECTOR_MEMBER, HAND_LANDMARKS_MEMBER};
  const auto members = read_bundle_members(test_support::model_bundle_path(), names);
  for (std::size_t m = 0; m < 2; ++m) {
    auto model = [&] { return TfliteModel::load({members[m].data(), members[m].size()}, names[m]); };
    for (std::size_t threads : {1, 2}) {
      ThreadPool pool(threads);
      XnnGraph reference(model(), pool, /*host_kernels=*/false);
      XnnGraph host(model(), pool);
      EXPECT_EQ(reference.host_operator_count(), 0u);
      EXPECT_GT(host.host_operator_count(), 0u);
      for (unsigned seed : {7u, 8u}) {
        const auto input = random_values(reference.input(0).size(), seed, 0.0f, 1.0f);  // RGB in [0, 1]
        for (auto* g : {&reference, &host}) {
          std::copy(input.begin(), input.end(), g->input(0).begin());
          g->run();
        }
        for (std::size_t o = 0; o < reference.model().outputs.size(); ++o) {
          const auto want = reference.output(o), got = host.output(o);
          ASSERT_EQ(want.size(), got.size());
          // Only the order of the additions differs: float rounding through some thirty
          // layers, measured against the output's own scale (palm boxes run to about 200
          // pixels, scores and world landmarks stay near 1).
          float scale = 1.0f;
          for (float v : want) scale = std::max(scale, std::abs(v));
          for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 1e-5f * scale)
                << names[m] << " output " << o << " element " << i << " on " << threads << " threads";
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace darrowin
