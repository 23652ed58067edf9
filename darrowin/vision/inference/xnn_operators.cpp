/*
 * Turns one TFLite operator into XNNPACK subgraph nodes, using each tensor index directly as its
 * XNNPACK value id. define_xnn_operator switches on the builtin op and hands most ops to a helper
 * that reads kernel sizes, strides, dilations and the fused activation from the operator's options
 * and tensor shapes. Constant INT32 parameter tensors such as paddings and resize sizes are read
 * on the host and passed as static arguments. xnn_value_operands leaves those tensors out, so
 * callers should use it to decide which tensors a subgraph needs as values.
 */
#include "darrowin/vision/inference/xnn_operators.h"

#include <array>
#include <limits>

namespace darrowin {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

std::uint32_t id(std::int32_t tensor) {
  // A negative index maps to XNN_INVALID_VALUE_ID, which XNNPACK reads as "no value", for example
  // an absent bias.
  return tensor < 0 ? XNN_INVALID_VALUE_ID : static_cast<std::uint32_t>(tensor);
}

std::uint32_t optional_input(const ModelOperator& op, std::size_t k) {
  // An operator with k or fewer inputs gets the invalid id, so a convolution without a bias tensor
  // can still be defined.
  return op.inputs.size() > k ? id(op.inputs[k]) : XNN_INVALID_VALUE_ID;
}

const std::vector<std::int32_t>& shape_of(const TfliteModel& m, std::int32_t tensor) {
  return m.tensors[static_cast<std::size_t>(tensor)].shape;
}

const std::int32_t* ints_of(const TfliteModel& m, std::int32_t tensor) {
  // Reinterprets a tensor's constant data as int32; it is used here only on parameter tensors such
  // as paddings and sizes.
  return static_cast<const std::int32_t*>(m.tensors[static_cast<std::size_t>(tensor)].data);
}

std::uint32_t same_flag(const OpOptions& o) {
  return o.padding == Padding::SAME ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0;
}

xnn_status define_conv(xnn_subgraph_t sg, const TfliteModel& m, const ModelOperator& op) {
  const auto& o = op.options;
  const auto& in = shape_of(m, op.inputs[0]);
  const auto& filter = shape_of(m, op.inputs[1]);
  const Clamp c = clamp_of(o.activation);
  // As indexed, the filter is [out_channels, height, width, in_channels] and the input is NHWC, so
  // in[3] is the input channel count. All four explicit paddings are 0 because SAME padding goes
  // in as a flag instead.
  return xnn_define_convolution_2d(
      sg, 0, 0, 0, 0, static_cast<std::uint32_t>(filter[1]), static_cast<std::uint32_t>(filter[2]),
      static_cast<std::uint32_t>(o.stride_h), static_cast<std::uint32_t>(o.stride_w),
      static_cast<std::uint32_t>(o.dilation_h), static_cast<std::uint32_t>(o.dilation_w), /*groups=*/1,
      static_cast<std::size_t>(in[3]), static_cast<std::size_t>(filter[0]), c.min, c.max, id(op.inputs[0]),
      id(op.inputs[1]), optional_input(op, 2), id(op.outputs[0]), same_flag(o));
}

xnn_status define_depthwise(xnn_subgraph_t sg, const TfliteModel& m, const ModelOperator& op) {
  const auto& o = op.options;
  const auto& in = shape_of(m, op.inputs[0]);
  const auto& filter = shape_of(m, op.inputs[1]);
  const Clamp c = clamp_of(o.activation);
  // The multiplier follows from the shapes; TFLite's depth_multiplier field is redundant.
  const auto multiplier = static_cast<std::uint32_t>(filter[3] / in[3]);
  return xnn_define_depthwise_convolution_2d(
      sg, 0, 0, 0, 0, static_cast<std::uint32_t>(filter[1]), static_cast<std::uint32_t>(filter[2]),
      static_cast<std::uint32_t>(o.stride_h), static_cast<std::uint32_t>(o.stride_w),
      static_cast<std::uint32_t>(o.dilation_h), static_cast<std::uint32_t>(o.dilation_w), multiplier,
      static_cast<std::size_t>(in[3]), c.min, c.max, id(op.inputs[0]), id(op.inputs[1]), optional_input(op, 2),
      id(op.outputs[0]), same_flag(o));
}

xnn_status define_max_pool(xnn_subgraph_t sg, const ModelOperator& op) {
  const auto& o = op.options;
  const Clamp c = clamp_of(o.activation);
  // Dilation is fixed at 1 in both directions, and the pooled output is clamped like a fused
  // activation.
  return xnn_define_max_pooling_2d(sg, 0, 0, 0, 0, static_cast<std::uint32_t>(o.filter_h),
                                   static_cast<std::uint32_t>(o.filter_w), static_cast<std::uint32_t>(o.stride_h),
                                   static_cast<std::uint32_t>(o.stride_w), 1, 1, c.min, c.max, id(op.inputs[0]),
                                   id(op.outputs[0]), same_flag(o));
}

xnn_status define_pad(xnn_subgraph_t sg, const TfliteModel& m, const ModelOperator& op) {
  const auto rank = shape_of(m, op.inputs[0]).size();
  const std::int32_t* p = ints_of(m, op.inputs[1]);
  // Both arrays start at zero, so dimensions past the tensor's rank stay unpadded.
  std::array<std::size_t, XNN_MAX_TENSOR_DIMS> pre{}, post{};
  for (std::size_t d = 0; d < rank; ++d) {
    // p holds (before, after) pairs per dimension, for example {0,0, 1,1, 1,1, 0,0} pads H and W
    // by 1 on each side of an NHWC tensor.
    pre[d] = static_cast<std::size_t>(p[2 * d]);
    post[d] = static_cast<std::size_t>(p[2 * d + 1]);
  }
  return xnn_define_static_constant_pad(sg, pre.data(), post.data(), 0.0f, id(op.inputs[0]), id(op.outputs[0]), 0);
}

xnn_status define_resize(xnn_subgraph_t sg, const TfliteModel& m, const ModelOperator& op) {
  // The constant size operand is read as [height, width].
  const std::int32_t* size = ints_of(m, op.inputs[1]);
  // XNNPACK's default is TFLite's half_pixel_centers rule; legacy mode is the
  // TF1 rule without half-pixel centres.
  std::uint32_t flags = 0;
  // align_corners is checked first, so it wins when both align_corners and half_pixel_centers are
  // set.
  if (op.options.align_corners) {
    flags = XNN_FLAG_ALIGN_CORNERS;
  } else if (!op.options.half_pixel_centers) {
    flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  }
  return xnn_define_static_resize_bilinear_2d(sg, static_cast<std::size_t>(size[0]), static_cast<std::size_t>(size[1]),
                                              id(op.inputs[0]), id(op.outputs[0]), flags);
}

xnn_status define_reshape(xnn_subgraph_t sg, const TfliteModel& m, const ModelOperator& op) {
  // The target dimensions come from the output tensor's own shape, not from the reshape's shape
  // operand.
  const auto& out = shape_of(m, op.outputs[0]);
  std::array<std::size_t, XNN_MAX_TENSOR_DIMS> dims{};
  for (std::size_t d = 0; d < out.size(); ++d) dims[d] = static_cast<std::size_t>(out[d]);
  return xnn_define_static_reshape(sg, out.size(), dims.data(), id(op.inputs[0]), id(op.outputs[0]), 0);
}

xnn_status define_fully_connected(xnn_subgraph_t sg, const ModelOperator& op) {
  const Clamp c = clamp_of(op.options.activation);
  // RESHAPE_2D flattens the input to [batch, in] and gives the file's 2-D output.
  return xnn_define_fully_connected(sg, c.min, c.max, id(op.inputs[0]), id(op.inputs[1]), optional_input(op, 2),
                                    id(op.outputs[0]), XNN_FLAG_TENSORFLOW_RESHAPE_2D);
}

}  // namespace

Clamp clamp_of(Activation a) {
  // RELU has no upper bound, and RELU6 clamps to [0, 6].
  switch (a) {
    case Activation::NONE: return {};
    case Activation::RELU: return {0.0f, INF};
    case Activation::RELU_N1_TO_1: return {-1.0f, 1.0f};
    case Activation::RELU6: return {0.0f, 6.0f};
  }
  // Reached only for a value outside the listed enumerators, which then gets no clamp.
  return {};
}

std::vector<std::int32_t> xnn_value_operands(const ModelOperator& op) {
  switch (op.op) {
    case BuiltinOp::CONCATENATION:
      // Concatenation defines no node, so none of its inputs need to be XNNPACK values.
      return {};
    case BuiltinOp::PAD:
    case BuiltinOp::RESIZE_BILINEAR:
    case BuiltinOp::RESHAPE:
    case BuiltinOp::MEAN:
      // The second operand of these ops (paddings, sizes, shape or axes) is read on the host, so
      // only the data input counts as a value.
      return {op.inputs[0]};
    default: {
      std::vector<std::int32_t> ids;
      for (auto i : op.inputs) {
        // Absent optional operands (negative indices) are dropped.
        if (i >= 0) ids.push_back(i);
      }
      return ids;
    }
  }
}

xnn_status define_xnn_operator(xnn_subgraph_t sg, const TfliteModel& m, const ModelOperator& op) {
  // Of the direct calls below, only ADD uses this clamp; the helpers compute their own.
  const Clamp c = clamp_of(op.options.activation);
  switch (op.op) {
    case BuiltinOp::CONV_2D: return define_conv(sg, m, op);
    case BuiltinOp::DEPTHWISE_CONV_2D: return define_depthwise(sg, m, op);
    case BuiltinOp::MAX_POOL_2D: return define_max_pool(sg, op);
    case BuiltinOp::ADD: return xnn_define_add2(sg, c.min, c.max, id(op.inputs[0]), id(op.inputs[1]), id(op.outputs[0]), 0);
    case BuiltinOp::PRELU: return xnn_define_prelu(sg, id(op.inputs[0]), id(op.inputs[1]), id(op.outputs[0]), 0);
    case BuiltinOp::PAD: return define_pad(sg, m, op);
    case BuiltinOp::RESIZE_BILINEAR: return define_resize(sg, m, op);
    case BuiltinOp::RESHAPE: return define_reshape(sg, m, op);
    // MEAN becomes global average pooling with an unbounded output range, and its axes operand is
    // not read here.
    case BuiltinOp::MEAN: return xnn_define_global_average_pooling_2d(sg, -INF, INF, id(op.inputs[0]), id(op.outputs[0]), 0);
    case BuiltinOp::FULLY_CONNECTED: return define_fully_connected(sg, op);
    case BuiltinOp::LOGISTIC: return xnn_define_sigmoid(sg, id(op.inputs[0]), id(op.outputs[0]), 0);
    // Reports success without adding any node.
    case BuiltinOp::CONCATENATION: return xnn_status_success;
    case BuiltinOp::DEQUANTIZE: return xnn_status_unsupported_parameter;  // folded at load
  }
  // Returned for an op not listed in the switch.
  return xnn_status_unsupported_parameter;
}

}  // namespace darrowin
