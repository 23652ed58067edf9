/*
 * Recognises operator patterns in a TfliteModel that a host kernel can run, and wraps the chosen
 * kernel with the tensor ids it reads and writes. HostKernel::match tries the matchers at one
 * operator index in a fixed order. It records how many operators the kernel replaces, its inputs
 * in argument order, and the first output of the last replaced operator. Each multi-operator
 * pattern requires every intermediate tensor to be read only by the next operator in the pattern
 * and not to be a graph output, so those tensors never need buffers. HostKernel::run looks up the
 * buffers by tensor id and dispatches on the variant to the matching run signature.
 */
#include "darrowin/vision/inference/host_kernel.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "darrowin/vision/inference/xnn_operators.h"

namespace darrowin {
namespace {

// The zero rows or columns SAME padding puts in front of the input along one axis;
// TensorFlow puts the odd one after the input.
int same_pad_before(int in, int out, int kernel, int stride) {
  // Total padding is the input span the outputs need minus the input size, halved with the floor
  // before it. Example: in 8, out 4, kernel 3, stride 2 gives 3*2+3-8 = 1, so 0 before and 1
  // after; in 7 gives 2, so 1 before. A negative total means no padding.
  return std::max((out - 1) * stride + kernel - in, 0) / 2;
}

// The depthwise kernel's description of a DEPTHWISE_CONV_2D, when it can run it.
std::optional<DepthwiseShape> depthwise_shape(const TfliteModel& m, const ModelOperator& op) {
  if (op.op != BuiltinOp::DEPTHWISE_CONV_2D) return std::nullopt;
  const auto& in = m.tensors[static_cast<std::size_t>(op.inputs[0])].shape;
  const auto& out = m.tensors[static_cast<std::size_t>(op.outputs[0])].shape;
  const auto& filter_tensor = m.tensors[static_cast<std::size_t>(op.inputs[1])];
  const auto& filter = filter_tensor.shape;
  const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  const auto& o = op.options;
  // Only single-image NHWC tensors are handled.
  if (in.size() != 4 || out.size() != 4 || filter.size() != 4 || in[0] != 1 || out[0] != 1) return std::nullopt;
  // filter[3] and out[3] both equal to in[3] means depth multiplier 1.
  if (filter[1] != filter[2] || filter[3] != in[3] || out[3] != in[3]) return std::nullopt;  // multiplier 1, square
  if (o.stride_h != o.stride_w || o.dilation_h != 1 || o.dilation_w != 1) return std::nullopt;
  // The filter and bias are copied when the kernel is built, so they must be constants, not values
  // produced at run time.
  if (!filter_tensor.is_constant()) return std::nullopt;
  if (has_bias && !m.tensors[static_cast<std::size_t>(op.inputs[2])].is_constant()) return std::nullopt;
  DepthwiseShape shape;
  shape.in_height = in[1];
  shape.in_width = in[2];
  shape.channels = in[3];
  shape.out_height = out[1];
  shape.out_width = out[2];
  shape.kernel = filter[1];
  shape.stride = o.stride_h;
  // VALID padding leaves pad_top and pad_left at 0.
  if (o.padding == Padding::SAME) {
    shape.pad_top = same_pad_before(in[1], out[1], filter[1], o.stride_h);
    shape.pad_left = same_pad_before(in[2], out[2], filter[2], o.stride_w);
  }
  // A fused activation such as RELU6 becomes the output clamp.
  const Clamp clamp = clamp_of(o.activation);
  shape.min = clamp.min;
  shape.max = clamp.max;
  // Kernel size, stride and agreement of the sizes are checked by the kernel itself.
  if (!host_depthwise_supports(shape)) return std::nullopt;
  return shape;
}

// True when tensor `t` is read by operator `reader` alone and is not a graph output.
bool only_read_by(const TfliteModel& m, std::int32_t t, std::size_t reader) {
  // A graph output must stay in memory, so it can never be an intermediate that a fused kernel
  // skips.
  if (std::find(m.outputs.begin(), m.outputs.end(), t) != m.outputs.end()) return false;
  for (std::size_t i = 0; i < m.operators.size(); ++i) {
    const auto& inputs = m.operators[i].inputs;
    const bool reads = std::find(inputs.begin(), inputs.end(), t) != inputs.end();
    // This fails in both directions: when another operator reads t, and when `reader` itself does
    // not list t. An operator that lists t twice counts once.
    if (reads != (i == reader)) return false;
  }
  return true;
}

// A depthwise convolution at operator `index`.
std::unique_ptr<DepthwiseConvolution> match_depthwise(const TfliteModel& m, std::size_t index) {
  const auto& op = m.operators[index];
  const auto shape = depthwise_shape(m, op);
  if (!shape) return nullptr;
  // An input index below 0 marks an omitted optional bias; the kernel then gets nullptr.
  const auto* bias = op.inputs.size() > 2 && op.inputs[2] >= 0
                         ? static_cast<const float*>(m.tensors[static_cast<std::size_t>(op.inputs[2])].data)
                         : nullptr;
  return std::make_unique<DepthwiseConvolution>(
      *shape, static_cast<const float*>(m.tensors[static_cast<std::size_t>(op.inputs[1])].data), bias);
}

// A depthwise convolution and the 1x1 convolution after it, with the ADD and the PRELU
// that may follow (DEPTHWISE_CONV_2D, CONV_2D [, ADD] [, PRELU]) from operator `index`.
struct BlockMatch {
  // nullptr when nothing matched. operators is then 2 to 4: depthwise and conv, plus ADD and PRELU
  // when they were taken.
  std::unique_ptr<ResidualBlock> kernel;
  std::size_t operators = 0;
  std::int32_t skip = -1;  // the ADD's other operand
};

BlockMatch match_residual_block(const TfliteModel& m, std::size_t index) {
  // Two operators are needed, the depthwise convolution and the conv after it.
  if (index + 1 >= m.operators.size()) return {};
  const auto& dw = m.operators[index];
  const auto& conv = m.operators[index + 1];
  if (dw.op != BuiltinOp::DEPTHWISE_CONV_2D || conv.op != BuiltinOp::CONV_2D) return {};
  const auto shape = depthwise_shape(m, dw);
  // block_supported can accept fewer shapes than the standalone depthwise kernel; such shapes may
  // still match the single depthwise later.
  if (!shape || !ResidualBlock::block_supported(*shape)) return {};
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  // The depthwise output feeds the 1x1 convolution only, so it never needs memory.
  if (conv.inputs[0] != dw.outputs[0] || !only_read_by(m, dw.outputs[0], index + 1)) return {};
  const auto& filter = tensor(conv.inputs[1]);
  const auto& o = conv.options;
  // The conv must be 1x1, stride 1, over exactly the depthwise channels. A fused activation is
  // rejected because the ResidualBlock constructor takes no clamp for the conv.
  if (!filter.is_constant() || filter.shape.size() != 4 || filter.shape[1] != 1 || filter.shape[2] != 1 ||
      filter.shape[3] != shape->channels || o.stride_h != 1 || o.stride_w != 1 || o.activation != Activation::NONE) {
    return {};
  }
  const bool conv_bias = conv.inputs.size() > 2 && conv.inputs[2] >= 0;
  if (conv_bias && !tensor(conv.inputs[2]).is_constant()) return {};
  // Filters are [out, kh, kw, in], so dimension 0 is the output channel count.
  const int out_channels = filter.shape[0];
  BlockMatch match;
  match.operators = 2;
  std::int32_t out = conv.outputs[0];
  // + a skip tensor of the same shape, when the sum has no other reader.
  if (index + 2 < m.operators.size()) {
    const auto& add = m.operators[index + 2];
    // The conv output may be either operand of the ADD; `other` is then the remaining one.
    const bool first = add.op == BuiltinOp::ADD && add.inputs[0] == out;
    const bool second = add.op == BuiltinOp::ADD && add.inputs[1] == out;
    if ((first || second) && add.options.activation == Activation::NONE && only_read_by(m, out, index + 2)) {
      const auto other = add.inputs[first ? 1 : 0];
      // The skip must be a run-time tensor of exactly the same shape, with no broadcasting. other
      // != out rejects out + out.
      if (!tensor(other).is_constant() && tensor(other).shape == tensor(out).shape && other != out) {
        match.skip = other;
        match.operators = 3;
        out = add.outputs[0];
      }
    }
  }
  const float* slope = nullptr;
  // The PRELU is looked for right after the ADD when it was taken, otherwise right after the conv.
  if (index + match.operators < m.operators.size()) {
    const auto& prelu = m.operators[index + match.operators];
    if (prelu.op == BuiltinOp::PRELU && prelu.inputs[0] == out && only_read_by(m, out, index + match.operators) &&
        tensor(prelu.inputs[1]).is_constant() &&
        tensor(prelu.inputs[1]).element_count() == static_cast<std::size_t>(out_channels)) {
      slope = static_cast<const float*>(tensor(prelu.inputs[1]).data);
      ++match.operators;
    }
  }
  const bool dw_bias = dw.inputs.size() > 2 && dw.inputs[2] >= 0;
  auto floats = [&](std::int32_t t) { return static_cast<const float*>(tensor(t).data); };
  match.kernel = std::make_unique<ResidualBlock>(*shape, floats(dw.inputs[1]), dw_bias ? floats(dw.inputs[2]) : nullptr,
                                                 out_channels, floats(conv.inputs[1]),
                                                 conv_bias ? floats(conv.inputs[2]) : nullptr, slope);
  return match;
}

// The stride-2 join (MAX_POOL_2D, PAD, ADD, PRELU) starting at operator `index`.
std::unique_ptr<DownsampleJoin> match_downsample_join(const TfliteModel& m, std::size_t index) {
  // All four operators of the pattern must exist after `index`.
  if (index + 3 >= m.operators.size()) return nullptr;
  const auto& pool = m.operators[index];
  const auto& pad = m.operators[index + 1];
  const auto& add = m.operators[index + 2];
  const auto& prelu = m.operators[index + 3];
  if (pool.op != BuiltinOp::MAX_POOL_2D || pad.op != BuiltinOp::PAD || add.op != BuiltinOp::ADD ||
      prelu.op != BuiltinOp::PRELU) {
    return nullptr;
  }
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto& x = tensor(pool.inputs[0]).shape;
  const auto& pooled = tensor(pool.outputs[0]).shape;
  const auto& p = pool.options;
  // 2x2 windows with stride 2 on even sizes: every window lies inside the input.
  if (x.size() != 4 || x[0] != 1 || x[1] % 2 != 0 || x[2] % 2 != 0 || p.filter_h != 2 || p.filter_w != 2 ||
      p.stride_h != 2 || p.stride_w != 2 || p.activation != Activation::NONE || pooled[1] * 2 != x[1] ||
      pooled[2] * 2 != x[2]) {
    return nullptr;
  }
  // The pooled, padded and summed tensors all become intermediates, so each must have its pattern
  // successor as its only reader.
  if (!only_read_by(m, pool.outputs[0], index + 1) || !only_read_by(m, pad.outputs[0], index + 2) ||
      !only_read_by(m, add.outputs[0], index + 3)) {
    return nullptr;
  }
  // Zeros appended to the channels only.
  const auto* paddings = static_cast<const std::int32_t*>(tensor(pad.inputs[1]).data);
  // PAD's paddings are [4][2] values (before, after) per dimension, so 8 values in all. A null
  // data pointer means they are not constant.
  if (pad.inputs[0] != pool.outputs[0] || paddings == nullptr || tensor(pad.inputs[1]).element_count() != 8) {
    return nullptr;
  }
  // Only paddings[7], the zeros after the channels, may be non-zero; e.g. {0,0,0,0,0,0,0,24} pads
  // 24 channels.
  for (int i = 0; i < 7; ++i) {
    if (paddings[i] != 0) return nullptr;
  }
  const auto& padded = tensor(pad.outputs[0]).shape;
  // z is the ADD operand that is not the padded pool output. Example: inputs {pad_out, conv_out}
  // gives z_index 1; if neither is pad_out, it is -1.
  const int z_index = add.inputs[0] == pad.outputs[0] ? 1 : add.inputs[1] == pad.outputs[0] ? 0 : -1;
  if (z_index < 0 || add.options.activation != Activation::NONE) return nullptr;
  const auto& z = tensor(add.inputs[static_cast<std::size_t>(z_index)]);
  // z must be computed at run time and match the padded shape exactly, since the kernel does not
  // broadcast.
  if (z.is_constant() || z.shape != padded || tensor(add.outputs[0]).shape != padded) return nullptr;
  const auto& slope = tensor(prelu.inputs[1]);
  if (prelu.inputs[0] != add.outputs[0] || !slope.is_constant() ||
      slope.element_count() != static_cast<std::size_t>(padded[3])) {
    return nullptr;
  }
  // The padded shape gives the output height, width and channel count; x[3] is the shortcut's
  // channel count before padding.
  return std::make_unique<DownsampleJoin>(padded[1], padded[2], x[3], padded[3],
                                          static_cast<const float*>(slope.data));
}


// A convolution over few input channels at operator `index`.
std::unique_ptr<PatchConvolution> match_patch_convolution(const TfliteModel& m, std::size_t index) {
  const auto& op = m.operators[index];
  if (op.op != BuiltinOp::CONV_2D) return nullptr;
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto& in = tensor(op.inputs[0]).shape;
  const auto& filter = tensor(op.inputs[1]);
  const auto& out = tensor(op.outputs[0]).shape;
  const auto& o = op.options;
  // Up to 4 input channels: the first layers on the image. Wider inputs are better
  // served by XNNPACK's indirection buffers.
  constexpr int MAX_CHANNELS = 4;
  // A kernel area of at least 2 excludes 1x1 filters, which are left to match_pointwise.
  if (!filter.is_constant() || filter.shape.size() != 4 || in.size() != 4 || out.size() != 4 || in[0] != 1 ||
      in[3] > MAX_CHANNELS || filter.shape[3] != in[3] || filter.shape[0] != out[3] ||
      filter.shape[1] * filter.shape[2] < 2 || o.stride_h != o.stride_w || o.dilation_h != 1 || o.dilation_w != 1) {
    return nullptr;
  }
  const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  if (has_bias && !tensor(op.inputs[2]).is_constant()) return nullptr;
  PatchShape shape;
  shape.in_height = in[1];
  shape.in_width = in[2];
  shape.in_channels = in[3];
  shape.out_height = out[1];
  shape.out_width = out[2];
  shape.out_channels = out[3];
  shape.kernel_height = filter.shape[1];
  shape.kernel_width = filter.shape[2];
  // Only square strides pass, so stride_h stands for both.
  shape.stride = o.stride_h;
  if (o.padding == Padding::SAME) {
    shape.pad_top = same_pad_before(in[1], out[1], filter.shape[1], o.stride_h);
    shape.pad_left = same_pad_before(in[2], out[2], filter.shape[2], o.stride_w);
  }
  const Clamp clamp = clamp_of(o.activation);
  shape.min = clamp.min;
  shape.max = clamp.max;
  // The kernel decides on the remaining limits, such as kernel size, stride and channel counts.
  if (!PatchConvolution::supported(shape)) return nullptr;
  return std::make_unique<PatchConvolution>(shape, static_cast<const float*>(filter.data),
                                            has_bias ? static_cast<const float*>(tensor(op.inputs[2]).data) : nullptr);
}


// A 1x1 convolution at operator `index`.
std::unique_ptr<PointwiseConvolution> match_pointwise(const TfliteModel& m, std::size_t index) {
  const auto& op = m.operators[index];
  if (op.op != BuiltinOp::CONV_2D) return nullptr;
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  const auto& in = tensor(op.inputs[0]);
  const auto& filter = tensor(op.inputs[1]);
  const auto& out = tensor(op.outputs[0]);
  const auto& o = op.options;
  // A 1x1 stride-1 conv with equal spatial sizes reads one input pixel per output pixel, so
  // padding never matters and is not checked.
  if (!filter.is_constant() || filter.shape.size() != 4 || filter.shape[1] != 1 || filter.shape[2] != 1 ||
      o.stride_h != 1 || o.stride_w != 1 || in.shape.size() != 4 || out.shape.size() != 4 ||
      in.shape[1] != out.shape[1] || in.shape[2] != out.shape[2] || filter.shape[3] != in.shape[3]) {
    return nullptr;
  }
  const bool has_bias = op.inputs.size() > 2 && op.inputs[2] >= 0;
  if (has_bias && !tensor(op.inputs[2]).is_constant()) return nullptr;
  const Clamp clamp = clamp_of(o.activation);
  // The convolution is run as a matrix over pixels, e.g. 1x32x32x64 gives 65536 / 64 = 1024 pixels
  // of 64 channels.
  return std::make_unique<PointwiseConvolution>(
      in.element_count() / static_cast<std::size_t>(in.shape[3]), in.shape[3], filter.shape[0],
      static_cast<const float*>(filter.data), has_bias ? static_cast<const float*>(tensor(op.inputs[2]).data) : nullptr,
      clamp.min, clamp.max);
}


// How many operators from `index` on the elementwise kernel takes (an ADD and the
// PRELU after it, or one of them; 0 for none), with the kernel in `kernel`.
std::size_t match_elementwise(const TfliteModel& m, std::size_t index, std::unique_ptr<AddPrelu>& kernel) {
  const auto& op = m.operators[index];
  auto tensor = [&](std::int32_t t) -> const ModelTensor& { return m.tensors[static_cast<std::size_t>(t)]; };
  auto channels_of = [&](const ModelTensor& t) { return static_cast<std::size_t>(t.shape.back()); };
  // Returns nullptr unless the slope is constant with one value per channel of the last dimension
  // and the PRELU input is a run-time tensor.
  auto constant_slope = [&](const ModelOperator& prelu) -> const float* {
    const auto& slope = tensor(prelu.inputs[1]);
    const auto& x = tensor(prelu.inputs[0]);
    if (!slope.is_constant() || x.is_constant() || slope.element_count() != channels_of(x)) return nullptr;
    return static_cast<const float*>(slope.data);
  };
  if (op.op == BuiltinOp::PRELU) {
    const float* slope = constant_slope(op);
    // Returning 0 tells the caller nothing was taken; `kernel` is left as it was.
    if (slope == nullptr) return 0;
    const auto& x = tensor(op.inputs[0]);
    kernel = std::make_unique<AddPrelu>(x.element_count() / channels_of(x), channels_of(x), slope);
    return 1;
  }
  // An ADD with a fused activation is not taken.
  if (op.op != BuiltinOp::ADD || op.options.activation != Activation::NONE) return 0;
  const auto sum = op.outputs[0];
  const auto& out = tensor(sum);
  for (auto t : op.inputs) {
    if (tensor(t).is_constant() || tensor(t).shape != out.shape) return 0;  // no broadcasting
  }
  const std::size_t pixels = out.element_count() / channels_of(out);
  // An ADD whose sum only feeds the PRELU right after it becomes one pass; the sum is
  // then never written to memory.
  if (index + 1 < m.operators.size()) {
    const auto& prelu = m.operators[index + 1];
    if (prelu.op == BuiltinOp::PRELU && prelu.inputs[0] == sum && only_read_by(m, sum, index + 1)) {
      if (const float* slope = constant_slope(prelu)) {
        kernel = std::make_unique<AddPrelu>(pixels, channels_of(out), slope);
        return 2;
      }
    }
  }
  // A nullptr slope makes the kernel a plain ADD.
  kernel = std::make_unique<AddPrelu>(pixels, channels_of(out), nullptr);
  return 1;
}

}  // namespace

std::unique_ptr<HostKernel> HostKernel::match(const TfliteModel& m, std::size_t index) {
  // No host kernel is built on a CPU without AVX-512F, so XNNPACK keeps every operator there.
  if (!host_depthwise_available()) return nullptr;
  auto kernel = std::unique_ptr<HostKernel>(new HostKernel());
  const auto& op = m.operators[index];
  // The output is the first output of the last replaced operator. Moving `kernel` out leaves it
  // empty, so each path calls take at most once.
  auto take = [&](std::size_t count, std::vector<std::int32_t> inputs) {
    kernel->_operators = count;
    kernel->_inputs = std::move(inputs);
    kernel->_output = m.operators[index + count - 1].outputs[0];
    return std::move(kernel);
  };
  // Larger patterns first: a residual block also starts with a depthwise convolution.
  if (auto block = match_residual_block(m, index); block.kernel) {
    kernel->_kernel = std::move(block.kernel);
    // With a skip, the ResidualBlock gets the skip tensor as its second input.
    if (block.skip >= 0) return take(block.operators, {op.inputs[0], block.skip});
    return take(block.operators, {op.inputs[0]});
  }
  if (auto join = match_downsample_join(m, index)) {
    const auto& pad = m.operators[index + 1];
    const auto& add = m.operators[index + 2];
    kernel->_kernel = std::move(join);
    // The inputs are x (the pool input) and z, the ADD operand that is not the PAD output, chosen
    // the same way as in match_downsample_join.
    return take(4, {op.inputs[0], add.inputs[0] == pad.outputs[0] ? add.inputs[1] : add.inputs[0]});
  }
  // Patch and pointwise matches are disjoint: one needs a kernel area of at least 2, the other
  // 1x1.
  if (auto patches = match_patch_convolution(m, index)) {
    kernel->_kernel = std::move(patches);
    return take(1, {op.inputs[0]});
  }
  if (auto pointwise = match_pointwise(m, index)) {
    kernel->_kernel = std::move(pointwise);
    return take(1, {op.inputs[0]});
  }
  std::unique_ptr<AddPrelu> elementwise;
  if (const std::size_t count = match_elementwise(m, index, elementwise)) {
    kernel->_kernel = std::move(elementwise);
    // ADD reads two tensors; a PRELU alone reads one (its slope is the kernel's).
    if (op.op == BuiltinOp::ADD) return take(count, {op.inputs[0], op.inputs[1]});
    return take(count, {op.inputs[0]});
  }
  // Tried last, so a depthwise convolution is taken alone only when no residual block starts at
  // it.
  if (auto depthwise = match_depthwise(m, index)) {
    kernel->_kernel = std::move(depthwise);
    return take(1, {op.inputs[0]});
  }
  return nullptr;
}

void HostKernel::run(std::span<float* const> tensors, pthreadpool_t pool) const {
  // at(k) is the buffer of the k-th tensor in _inputs.
  auto at = [&](std::size_t k) -> const float* { return tensors[static_cast<std::size_t>(_inputs[k])]; };
  float* out = tensors[static_cast<std::size_t>(_output)];
  std::visit(
      [&](const auto& kernel) {
        using Kernel = std::decay_t<decltype(*kernel)>;
        // DownsampleJoin reads the shortcut x and the conv output z.
        if constexpr (std::is_same_v<Kernel, DownsampleJoin>) {
          kernel->run(at(0), at(1), out, pool);
        } else if constexpr (std::is_same_v<Kernel, ResidualBlock> || std::is_same_v<Kernel, AddPrelu>) {
          // Both accept nullptr for the second input: a block without a skip, or a PRELU on its
          // own.
          kernel->run(at(0), _inputs.size() > 1 ? at(1) : nullptr, out, pool);
        } else {
          // The remaining kernels read one tensor.
          kernel->run(at(0), out, pool);
        }
      },
      _kernel);
}

}  // namespace darrowin
