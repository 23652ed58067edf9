// The graph half of TFLite loading: tensor types and sizes, operand indices and
// execution order, the operator set with its options, and every output shape worked
// out from the input shapes. FLOAT16 constants are expanded to fp32 here and their
// DEQUANTIZE operators dropped (this XNNPACK takes fp32 filters only).
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <sstream>

#include "darrowin/vision/inference/half_float.h"
#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/tflite_model.h"
#include "darrowin/vision/inference/tflite_raw.h"

namespace darrowin {

std::string_view op_name(BuiltinOp op) {
  switch (op) {
    case BuiltinOp::ADD: return "ADD";
    case BuiltinOp::CONCATENATION: return "CONCATENATION";
    case BuiltinOp::CONV_2D: return "CONV_2D";
    case BuiltinOp::DEPTHWISE_CONV_2D: return "DEPTHWISE_CONV_2D";
    case BuiltinOp::DEQUANTIZE: return "DEQUANTIZE";
    case BuiltinOp::FULLY_CONNECTED: return "FULLY_CONNECTED";
    case BuiltinOp::LOGISTIC: return "LOGISTIC";
    case BuiltinOp::MAX_POOL_2D: return "MAX_POOL_2D";
    case BuiltinOp::RESHAPE: return "RESHAPE";
    case BuiltinOp::RESIZE_BILINEAR: return "RESIZE_BILINEAR";
    case BuiltinOp::PAD: return "PAD";
    case BuiltinOp::MEAN: return "MEAN";
    case BuiltinOp::PRELU: return "PRELU";
  }
  return "?";
}

std::size_t ModelTensor::element_count() const {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);  // bounded when the model loaded
  return n;
}

namespace {

using Shape = std::vector<std::int32_t>;

// Renders a shape as bracketed comma-separated dimensions, e.g. {1,224,224,3} becomes
// "[1,224,224,3]", for error messages only.
std::string shape_text(const Shape& s) {
  std::ostringstream out;
  out << '[';
  for (std::size_t i = 0; i < s.size(); ++i) out << (i ? "," : "") << s[i];
  out << ']';
  return out.str();
}

// Bytes per element: 2 for FLOAT16, 4 otherwise. load_tensors admits only FLOAT32, FLOAT16 and
// INT32, so 4 covers both of the other types.
std::size_t type_size(TensorType t) { return t == TensorType::FLOAT16 ? 2 : 4; }

// Which builtin options table each operator carries (NONE: none at all).
std::uint8_t expected_options(BuiltinOp op) {
  using namespace tflite_raw;
  // Compared with the options type stored in the file, so an operator whose options table differs
  // from this one is rejected before its options are read.
  switch (op) {
    case BuiltinOp::CONV_2D: return OPTIONS_CONV_2D;
    case BuiltinOp::DEPTHWISE_CONV_2D: return OPTIONS_DEPTHWISE_CONV_2D;
    case BuiltinOp::MAX_POOL_2D: return OPTIONS_POOL_2D;
    case BuiltinOp::FULLY_CONNECTED: return OPTIONS_FULLY_CONNECTED;
    case BuiltinOp::CONCATENATION: return OPTIONS_CONCATENATION;
    case BuiltinOp::ADD: return OPTIONS_ADD;
    case BuiltinOp::RESIZE_BILINEAR: return OPTIONS_RESIZE_BILINEAR;
    case BuiltinOp::PAD: return OPTIONS_PAD;
    case BuiltinOp::MEAN: return OPTIONS_REDUCER;
    default: return OPTIONS_NONE;
  }
}

// The raw code is cast to BuiltinOp before it is known to be valid; the switch only compares
// values, so any code outside the listed cases returns false.
bool known_op(std::int32_t code) {
  switch (static_cast<BuiltinOp>(code)) {
    case BuiltinOp::ADD: case BuiltinOp::CONCATENATION: case BuiltinOp::CONV_2D:
    case BuiltinOp::DEPTHWISE_CONV_2D: case BuiltinOp::DEQUANTIZE: case BuiltinOp::FULLY_CONNECTED:
    case BuiltinOp::LOGISTIC: case BuiltinOp::MAX_POOL_2D: case BuiltinOp::RESHAPE:
    case BuiltinOp::RESIZE_BILINEAR: case BuiltinOp::PAD: case BuiltinOp::MEAN: case BuiltinOp::PRELU:
      return true;
  }
  return false;
}

// Spatial output size of a windowed operator, TFLite's rule; -1 when the window
// does not fit (VALID) or the parameters are out of range.
std::int64_t window_output(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t dilation,
                           Padding padding) {
  // Limits match require_window, so every value that passed it also passes here.
  if (kernel < 1 || stride < 1 || dilation < 1 || kernel > 1024 || stride > 1024 || dilation > 1024) return -1;
  // SAME: ceil(in / stride). For example, in=7 and stride=2 give (7+1)/2 = 4, whatever the kernel.
  if (padding == Padding::SAME) return (in + stride - 1) / stride;
  // VALID: a kernel spread by dilation covers (kernel-1)*dilation+1 cells. For example, kernel 3
  // with dilation 2 covers 5 cells, so in=7 and stride=2 give (7-5)/2+1 = 2.
  const std::int64_t effective = (kernel - 1) * dilation + 1;
  if (effective > in) return -1;
  return (in - effective) / stride + 1;
}

}  // namespace

// Builds a TfliteModel from the verified flatbuffer contents. Operator checks run in
// execution order, so "available" always means "computed by an earlier operator, a
// graph input or a constant".
class TfliteLoader {
 public:
  // Takes ownership of the parsed graph and writes into the caller's model; run() fills it or
  // throws ModelError on the first problem found.
  TfliteLoader(tflite_raw::Graph graph, TfliteModel& model) : _raw(std::move(graph)), _model(model) {}

  // The order matters. Tensors must exist before inputs are checked for type and constness. The
  // tracking vectors are sized from the loaded tensor count. Operators are checked one by one in
  // file order. Output and concatenation checks need the final _produced and _consumers counts.
  void run() {
    load_tensors();
    check_graph_inputs();
    _produced.assign(_model.tensors.size(), 0);
    _consumers.assign(_model.tensors.size(), 0);
    for (std::size_t i = 0; i < _raw.operators.size(); ++i) load_operator(i, _raw.operators[i]);
    check_graph_outputs();
    check_concatenations();
    check_activation_memory();
  }

 private:
  // Every error carries the model label so the caller can tell which model failed.
  [[noreturn]] void fail(const std::string& problem) const { throw ModelError(_model._label + ": " + problem); }

  // Uses _op_index and _op, which load_operator (or check_concatenations) sets before calling any
  // check that may fail.
  [[noreturn]] void op_fail(const std::string& problem) const {
    fail("operator " + std::to_string(_op_index) + " (" + std::string(op_name(_op)) + "): " + problem);
  }

  // Each raw tensor maps one-to-one onto a ModelTensor at the same index, so operand indices in
  // the file stay valid in the model.
  void load_tensors() {
    auto& tensors = _model.tensors;
    tensors.resize(_raw.tensors.size());
    for (std::size_t i = 0; i < _raw.tensors.size(); ++i) {
      const auto& raw = _raw.tensors[i];
      auto& t = tensors[i];
      const std::string where = "tensor " + std::to_string(i) + " '" + raw.name + "'";
      // Raw codes 0, 1 and 2 are cast directly to TensorType on the next lines, so the enum values
      // must equal these codes.
      if (raw.type != 0 && raw.type != 1 && raw.type != 2) {
        fail(where + ": tensor type " + std::to_string(raw.type) + " is not supported (FLOAT32, FLOAT16, INT32 only)");
      }
      t.name = raw.name;
      t.type = static_cast<TensorType>(raw.type);
      if (raw.shape.size() > MAX_TENSOR_RANK) fail(where + ": rank " + std::to_string(raw.shape.size()) + " above 4");
      // Counting checks the limit after each factor, so the product cannot grow past
      // MAX_TENSOR_ELEMENTS times one int32 dimension before the check fails. For example,
      // [1,224,224,3] gives 150528 elements.
      std::size_t count = 1;
      for (auto d : raw.shape) {
        if (d < 1) fail(where + ": shape " + shape_text(raw.shape) + " has a dimension below 1");
        count *= static_cast<std::size_t>(d);  // at most 4 factors, each checked below
        if (count > MAX_TENSOR_ELEMENTS) fail(where + ": shape " + shape_text(raw.shape) + " is too large");
      }
      t.shape = raw.shape;
      // A tensor with no buffer is a run-time value. A tensor with a buffer must match its shape
      // exactly: a fp32 [1,224,224,3] needs 602112 bytes.
      if (!raw.data.empty()) {
        const std::size_t expected = count * type_size(t.type);
        if (raw.data.size() != expected) {
          fail(where + ": buffer holds " + std::to_string(raw.data.size()) + " bytes, shape " + shape_text(t.shape) +
               " needs " + std::to_string(expected));
        }
        // Copied, so the model owns its constants and never points into the file.
        AlignedBuffer copy(raw.data.size());
        std::memcpy(copy.data(), raw.data.data(), raw.data.size());
        t.data = copy.data();
        _model._constants.push_back(std::move(copy));
      }
    }
  }

  // The checked way to reach a tensor by operand index. Code that later indexes _model.tensors
  // directly relies on this check having passed already.
  const ModelTensor& tensor(std::int32_t index, const char* role) const {
    if (index < 0 || static_cast<std::size_t>(index) >= _model.tensors.size()) {
      op_fail(std::string(role) + " tensor index " + std::to_string(index) + " out of range");
    }
    return _model.tensors[static_cast<std::size_t>(index)];
  }

  // Graph inputs must be distinct fp32 run-time tensors. This runs before any operator, because
  // use_inputs and define_outputs search the list stored at the end.
  void check_graph_inputs() {
    if (_raw.inputs.empty()) fail("the graph has no inputs");
    std::vector<std::uint8_t> seen(_model.tensors.size(), 0);
    for (auto i : _raw.inputs) {
      if (i < 0 || static_cast<std::size_t>(i) >= _model.tensors.size()) fail("graph input " + std::to_string(i) + " out of range");
      const auto& t = _model.tensors[static_cast<std::size_t>(i)];
      // The post-increment reads 0 the first time an index appears and nonzero on any repeat.
      if (seen[static_cast<std::size_t>(i)]++) fail("graph input " + std::to_string(i) + " listed twice");
      if (t.is_constant() || t.type != TensorType::FLOAT32) fail("graph input " + std::to_string(i) + " is not a float32 value");
    }
    _model.inputs = _raw.inputs;
  }

  // Runs after every operator is loaded, so _produced tells whether some operator writes each
  // output. A graph input or constant listed as an output fails here.
  void check_graph_outputs() {
    if (_raw.outputs.empty()) fail("the graph has no outputs");
    std::vector<std::uint8_t> seen(_model.tensors.size(), 0);
    for (auto i : _raw.outputs) {
      if (i < 0 || static_cast<std::size_t>(i) >= _model.tensors.size()) fail("graph output " + std::to_string(i) + " out of range");
      const auto idx = static_cast<std::size_t>(i);
      if (seen[idx]++) fail("graph output " + std::to_string(i) + " listed twice");
      if (!_produced[idx]) fail("graph output " + std::to_string(i) + " is computed by no operator");
    }
    _model.outputs = _raw.outputs;
  }

  // Marks the operator's operands used and checks each is available now.
  void use_inputs(const std::vector<std::int32_t>& inputs, std::size_t optional_from) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto i = inputs[k];
      if (i == -1 && k >= optional_from) continue;
      const auto& t = tensor(i, "input");
      const auto idx = static_cast<std::size_t>(i);
      // A linear search over the graph inputs on every operand.
      const bool graph_input = std::find(_model.inputs.begin(), _model.inputs.end(), i) != _model.inputs.end();
      if (!t.is_constant() && !graph_input && !_produced[idx]) {
        op_fail("input tensor " + std::to_string(i) + " is used before any operator computes it");
      }
      ++_consumers[idx];
    }
  }

  // Each run-time tensor may be written by at most one operator, and only after the inputs are
  // checked. An operator that lists the same tensor twice as output fails on the second one.
  void define_outputs(const std::vector<std::int32_t>& outputs) {
    for (auto o : outputs) {
      const auto& t = tensor(o, "output");
      const auto idx = static_cast<std::size_t>(o);
      const bool graph_input = std::find(_model.inputs.begin(), _model.inputs.end(), o) != _model.inputs.end();
      if (t.is_constant() || graph_input || _produced[idx]) {
        op_fail("output tensor " + std::to_string(o) + " is a constant, a graph input or already computed");
      }
      if (t.type != TensorType::FLOAT32) op_fail("output tensor " + std::to_string(o) + " is not float32");
      _produced[idx] = 1;
    }
  }

  // Sets _op_index first so that messages from here on name this operator. _op is assigned only
  // after the code is known, which keeps op_name from seeing an unknown value.
  void load_operator(std::size_t index, const tflite_raw::Operator& raw) {
    _op_index = index;
    if (!known_op(raw.builtin_code)) {
      fail("operator " + std::to_string(index) + ": builtin operator " + std::to_string(raw.builtin_code) +
           " is not supported");
    }
    _op = static_cast<BuiltinOp>(raw.builtin_code);
    const std::uint8_t want = expected_options(_op);
    if (raw.options_type != want) {
      op_fail("builtin options type " + std::to_string(raw.options_type) + ", expected " + std::to_string(want));
    }
    const std::size_t input_count = raw.inputs.size();
    // Every supported operator has exactly one output, and the per-operator checks read only
    // outputs[0].
    auto need_io = [&](std::size_t min_in, std::size_t max_in) {
      if (input_count < min_in || input_count > max_in) op_fail(std::to_string(input_count) + " inputs");
      if (raw.outputs.size() != 1) op_fail(std::to_string(raw.outputs.size()) + " outputs, expected 1");
    };

    // DEQUANTIZE never reaches the operator list. Its output gets expanded constant data instead,
    // so later indices in _model.operators run lower than the file's.
    if (_op == BuiltinOp::DEQUANTIZE) {
      need_io(1, 1);
      fold_dequantize(raw);
      return;
    }
    ModelOperator op;
    op.op = _op;
    op.inputs = raw.inputs;
    op.outputs = raw.outputs;
    op.options = raw.options;
    // In each case need_io runs first, then use_inputs, then the operator check. The checks index
    // _model.tensors directly, so they depend on use_inputs having range-checked every operand.
    switch (_op) {
      case BuiltinOp::CONV_2D: need_io(2, 3); use_inputs(raw.inputs, 2); check_conv(op, false); break;
      case BuiltinOp::DEPTHWISE_CONV_2D: need_io(2, 3); use_inputs(raw.inputs, 2); check_conv(op, true); break;
      case BuiltinOp::MAX_POOL_2D: need_io(1, 1); use_inputs(raw.inputs, 1); check_pool(op); break;
      case BuiltinOp::ADD: need_io(2, 2); use_inputs(raw.inputs, 2); check_add(op); break;
      case BuiltinOp::PRELU: need_io(2, 2); use_inputs(raw.inputs, 2); check_prelu(op); break;
      case BuiltinOp::PAD: need_io(2, 2); use_inputs(raw.inputs, 2); check_pad(op); break;
      case BuiltinOp::RESIZE_BILINEAR: need_io(2, 2); use_inputs(raw.inputs, 2); check_resize(op); break;
      case BuiltinOp::RESHAPE: need_io(1, 2); use_inputs(raw.inputs, 1); check_reshape(op); break;
      case BuiltinOp::CONCATENATION: need_io(1, 64); use_inputs(raw.inputs, 64); check_concatenation(op); break;
      case BuiltinOp::MEAN: need_io(2, 2); use_inputs(raw.inputs, 2); check_mean(op); break;
      case BuiltinOp::FULLY_CONNECTED: need_io(2, 3); use_inputs(raw.inputs, 2); check_fully_connected(op); break;
      case BuiltinOp::LOGISTIC: need_io(1, 1); use_inputs(raw.inputs, 1); check_same_shape(op); break;
      case BuiltinOp::DEQUANTIZE: break;
    }
    // Outputs are marked produced only after the checks pass, so no operator can read its own
    // output as an input.
    define_outputs(op.outputs);
    _model.operators.push_back(std::move(op));
  }

  // Expands one fp16 constant into a fp32 buffer attached to the output tensor. For example, a
  // [8,3,3,4] filter of 288 elements grows from 576 bytes to 1152.
  void fold_dequantize(const tflite_raw::Operator& raw) {
    const auto& in = tensor(raw.inputs[0], "input");
    tensor(raw.outputs[0], "output");  // range check
    auto& out = _model.tensors[static_cast<std::size_t>(raw.outputs[0])];
    if (std::find(_model.inputs.begin(), _model.inputs.end(), raw.outputs[0]) != _model.inputs.end()) {
      op_fail("output tensor is a graph input");
    }
    if (!in.is_constant() || in.type != TensorType::FLOAT16) op_fail("only constant FLOAT16 inputs are supported");
    if (out.type != TensorType::FLOAT32 || out.shape != in.shape) op_fail("output must be float32 of the input's shape");
    if (out.is_constant() || _produced[static_cast<std::size_t>(raw.outputs[0])]) {
      op_fail("output tensor is a constant or already computed");
    }
    // The fp16 input is counted as read, just as use_inputs would count it.
    ++_consumers[static_cast<std::size_t>(raw.inputs[0])];
    const std::size_t n = in.element_count();
    AlignedBuffer expanded(n * sizeof(float));
    const auto* half = static_cast<const std::uint16_t*>(in.data);
    auto* f = expanded.as<float>();
    // The element count comes from the input shape, which the check above made equal to the output
    // shape. The sizes checked in load_tensors therefore hold for both buffers.
    for (std::size_t i = 0; i < n; ++i) f[i] = half_to_float(half[i]);
    out.data = expanded.data();
    _model._constants.push_back(std::move(expanded));
  }

  // ---- operand helpers -------------------------------------------------------------

  const ModelTensor& activation(const ModelOperator& op, std::size_t k, std::size_t rank) const {
    // No range check here: use_inputs has already checked every operand index. A required rank of
    // 0 accepts any rank.
    const auto& t = _model.tensors[static_cast<std::size_t>(op.inputs[k])];
    if (t.is_constant() || t.type != TensorType::FLOAT32) op_fail("input " + std::to_string(k) + " must be a float32 value");
    if (rank != 0 && t.shape.size() != rank) {
      op_fail("input " + std::to_string(k) + " shape " + shape_text(t.shape) + " is not " + std::to_string(rank) + "-D");
    }
    return t;
  }

  // Unlike activation, the rank must match exactly, and the element type is caller-chosen.
  const ModelTensor& constant(const ModelOperator& op, std::size_t k, TensorType type, std::size_t rank) const {
    const auto& t = _model.tensors[static_cast<std::size_t>(op.inputs[k])];
    if (!t.is_constant() || t.type != type) {
      op_fail("input " + std::to_string(k) + " must be a constant " + (type == TensorType::INT32 ? "INT32" : "FLOAT32") +
              " tensor");
    }
    if (t.shape.size() != rank) op_fail("input " + std::to_string(k) + " shape " + shape_text(t.shape) + " has the wrong rank");
    return t;
  }

  // The bias is absent if the operator has fewer than k+1 inputs or lists -1 there. Otherwise it
  // must be a 1-D fp32 constant with one value per output channel.
  const ModelTensor* optional_bias(const ModelOperator& op, std::size_t k, std::int32_t channels) const {
    if (op.inputs.size() <= k || op.inputs[k] == -1) return nullptr;
    const auto& b = constant(op, k, TensorType::FLOAT32, 1);
    if (b.shape[0] != channels) op_fail("bias shape " + shape_text(b.shape) + " does not match " + std::to_string(channels) + " channels");
    return &b;
  }

  const ModelTensor& output(const ModelOperator& op) const {
    return tensor(op.outputs[0], "output");
  }

  // The output tensor's declared shape must equal the shape worked out from the inputs. Nothing is
  // inferred or rewritten.
  void require_output(const ModelOperator& op, const Shape& expected) const {
    const auto& out = output(op);
    if (out.shape != expected) {
      op_fail("output shape " + shape_text(out.shape) + " does not match the computed " + shape_text(expected));
    }
  }

  // Checked before window_output so that a bad stride or dilation gets its own message instead of
  // "does not fit".
  void require_window(const OpOptions& o) const {
    if (o.stride_w < 1 || o.stride_h < 1 || o.stride_w > 1024 || o.stride_h > 1024) op_fail("stride out of range");
    if (o.dilation_w < 1 || o.dilation_h < 1 || o.dilation_w > 1024 || o.dilation_h > 1024) op_fail("dilation out of range");
  }

  // ---- per-operator checks -----------------------------------------------------------

  void check_conv(const ModelOperator& op, bool depthwise) const {
    // Both filter layouts hold height and width at positions 1 and 2.
    const auto& in = activation(op, 0, 4);
    const auto& filter = constant(op, 1, TensorType::FLOAT32, 4);
    const auto& o = op.options;
    require_window(o);
    std::int32_t out_channels = 0;
    // Depthwise filters are [1,h,w,out], where out is a multiple of the input channels. For
    // example, input [1,56,56,32] with filter [1,3,3,64] and stride 2 SAME gives [1,28,28,64].
    if (depthwise) {
      if (filter.shape[0] != 1) op_fail("depthwise filter shape " + shape_text(filter.shape) + " must start with 1");
      out_channels = filter.shape[3];
      if (out_channels % in.shape[3] != 0) op_fail("filter channels are not a multiple of the input channels");
    } else {
      // Regular filters are [out,h,w,in], with in equal to the input's channel count.
      if (filter.shape[3] != in.shape[3]) op_fail("filter shape " + shape_text(filter.shape) + " does not match input " + shape_text(in.shape));
      out_channels = filter.shape[0];
    }
    optional_bias(op, 2, out_channels);
    const auto oh = window_output(in.shape[1], filter.shape[1], o.stride_h, o.dilation_h, o.padding);
    const auto ow = window_output(in.shape[2], filter.shape[2], o.stride_w, o.dilation_w, o.padding);
    if (oh < 1 || ow < 1) op_fail("the filter window does not fit the input");
    require_output(op, {in.shape[0], static_cast<std::int32_t>(oh), static_cast<std::int32_t>(ow), out_channels});
  }

  void check_pool(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 4);
    const auto& o = op.options;
    require_window(o);
    // Range first: the product of two unchecked ints could overflow.
    if (o.filter_w < 1 || o.filter_h < 1 || o.filter_w > 1024 || o.filter_h > 1024 || o.filter_w * o.filter_h < 2) {
      op_fail("pooling window " + std::to_string(o.filter_w) + "x" + std::to_string(o.filter_h) + " out of range");
    }
    // Pooling has no dilation, so 1 is passed for it.
    const auto oh = window_output(in.shape[1], o.filter_h, o.stride_h, 1, o.padding);
    const auto ow = window_output(in.shape[2], o.filter_w, o.stride_w, 1, o.padding);
    if (oh < 1 || ow < 1) op_fail("the pooling window does not fit the input");
    require_output(op, {in.shape[0], static_cast<std::int32_t>(oh), static_cast<std::int32_t>(ow), in.shape[3]});
  }

  void check_add(const ModelOperator& op) const {
    // Uses tensor() rather than activation, so one operand may be a constant while the other is
    // not.
    const auto& a = tensor(op.inputs[0], "input");
    const auto& b = tensor(op.inputs[1], "input");
    for (const auto* t : {&a, &b}) {
      if (t->type != TensorType::FLOAT32) op_fail("operands must be float32");
    }
    if (a.is_constant() && b.is_constant()) op_fail("both operands are constants");
    // Shapes must be identical, so the output shape equals either operand's shape.
    if (a.shape != b.shape) op_fail("operand shapes " + shape_text(a.shape) + " and " + shape_text(b.shape) + " differ (broadcasting is not supported)");
    require_output(op, a.shape);
  }

  void check_prelu(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 4);
    const auto& slope = tensor(op.inputs[1], "input");
    if (!slope.is_constant() || slope.type != TensorType::FLOAT32) op_fail("slope must be a constant float32 tensor");
    const std::int32_t channels = in.shape[3];
    // The slope must hold exactly one value per channel in its last dimension. [C] and [1,1,C]
    // pass, [2,C] fails on the element count.
    if (slope.shape.empty() || slope.shape.back() != channels || slope.element_count() != static_cast<std::size_t>(channels)) {
      op_fail("slope shape " + shape_text(slope.shape) + " does not match " + std::to_string(channels) + " channels");
    }
    require_output(op, in.shape);
  }

  void check_pad(const ModelOperator& op) const {
    // Any input rank is accepted, but the paddings tensor must be [rank,2]. Row d holds the before
    // and after amounts for dimension d.
    const auto& in = activation(op, 0, 0);
    const auto& pads = constant(op, 1, TensorType::INT32, 2);
    if (in.shape.empty() || pads.shape[0] != static_cast<std::int32_t>(in.shape.size()) || pads.shape[1] != 2) {
      op_fail("paddings shape " + shape_text(pads.shape) + " does not match input rank " + std::to_string(in.shape.size()));
    }
    const auto* p = static_cast<const std::int32_t*>(pads.data);
    Shape expected = in.shape;
    for (std::size_t d = 0; d < in.shape.size(); ++d) {
      // Computed in 64 bits with each side at most 4096. For example, input [1,10,10,3] with
      // paddings [[0,0],[1,1],[2,2],[0,0]] gives [1,12,14,3].
      const std::int64_t before = p[2 * d], after = p[2 * d + 1];
      if (before < 0 || after < 0 || before > 4096 || after > 4096) op_fail("padding out of range");
      expected[d] = static_cast<std::int32_t>(in.shape[d] + before + after);
    }
    require_output(op, expected);
  }

  void check_resize(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 4);
    const auto& size = constant(op, 1, TensorType::INT32, 1);
    if (size.shape[0] != 2) op_fail("size must hold 2 values");
    if (op.options.align_corners && op.options.half_pixel_centers) op_fail("align_corners and half_pixel_centers together");
    // The size tensor holds the new height, then the new width. Batch and channels carry over from
    // the input.
    const auto* s = static_cast<const std::int32_t*>(size.data);
    if (s[0] < 1 || s[1] < 1) op_fail("size out of range");
    require_output(op, {in.shape[0], s[0], s[1], in.shape[3]});
  }

  void check_reshape(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 0);
    const auto& out = output(op);
    // Only the total element count links input and output. The output's own shape is taken as
    // declared.
    if (in.element_count() != out.element_count()) {
      op_fail("input " + shape_text(in.shape) + " and output " + shape_text(out.shape) + " differ in size");
    }
    if (op.inputs.size() > 1 && op.inputs[1] != -1) {
      // The new shape: it must agree with the output, with at most one -1 to infer.
      const auto& shape = constant(op, 1, TensorType::INT32, 1);
      const auto* s = static_cast<const std::int32_t*>(shape.data);
      if (static_cast<std::size_t>(shape.shape[0]) != out.shape.size()) op_fail("new shape rank differs from the output");
      int inferred = 0;
      for (std::size_t d = 0; d < out.shape.size(); ++d) {
        // The first -1 is skipped. A second -1 falls through to the comparison and fails, since
        // output dimensions are at least 1. For example, with output [1,6,4], a shape of [1,-1,4]
        // passes and [-1,-1,4] fails.
        if (s[d] == -1 && ++inferred == 1) continue;
        if (s[d] != out.shape[d]) op_fail("new shape does not match output " + shape_text(out.shape));
      }
    }
  }

  // Not const: the axis is normalized in place, and the stored operator keeps the non-negative
  // value that check_concatenations and the runtime use.
  void check_concatenation(ModelOperator& op) const {
    const auto& out = output(op);
    const auto rank = static_cast<std::int32_t>(out.shape.size());
    auto& o = op.options;
    // The range comes from the output's rank. For rank 4, axis -1 becomes 3.
    if (rank == 0 || o.axis < -rank || o.axis >= rank) op_fail("axis " + std::to_string(o.axis) + " out of range");
    if (o.axis < 0) o.axis += rank;
    if (o.activation != Activation::NONE) op_fail("fused activation is not supported");
    // Summed in 64 bits across up to 64 inputs. For example, [1,4,2] and [1,6,2] on axis 1 must
    // give an output of [1,10,2].
    std::int64_t total = 0;
    for (std::size_t k = 0; k < op.inputs.size(); ++k) {
      const auto& in = activation(op, k, static_cast<std::size_t>(rank));
      for (std::int32_t d = 0; d < rank; ++d) {
        if (d != o.axis && in.shape[static_cast<std::size_t>(d)] != out.shape[static_cast<std::size_t>(d)]) {
          op_fail("input " + std::to_string(k) + " shape " + shape_text(in.shape) + " does not fit output " + shape_text(out.shape));
        }
      }
      total += in.shape[static_cast<std::size_t>(o.axis)];
    }
    if (total != out.shape[static_cast<std::size_t>(o.axis)]) op_fail("inputs do not add up to the output along the axis");
  }

  void check_mean(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 4);
    const auto& axes = constant(op, 1, TensorType::INT32, 1);
    const auto* a = static_cast<const std::int32_t*>(axes.data);
    std::array<bool, 4> reduce{};
    for (std::int32_t k = 0; k < axes.shape[0]; ++k) {
      // Negative axes count from the end of the 4-D input. A repeated axis just sets the same flag
      // again, so [1,2], [-3,-2] and [1,2,1] all select height and width.
      const std::int32_t axis = a[k] < 0 ? a[k] + 4 : a[k];
      if (axis < 0 || axis > 3) op_fail("axis " + std::to_string(a[k]) + " out of range");
      reduce[static_cast<std::size_t>(axis)] = true;
    }
    if (reduce[0] || !reduce[1] || !reduce[2] || reduce[3]) op_fail("only the mean over height and width is supported");
    // keep_dims keeps height and width as 1s, giving [N,1,1,C]. Without it the result is [N,C].
    require_output(op, op.options.keep_dims ? Shape{in.shape[0], 1, 1, in.shape[3]} : Shape{in.shape[0], in.shape[3]});
  }

  void check_fully_connected(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 0);
    const auto& weights = constant(op, 1, TensorType::FLOAT32, 2);
    // Weights are [out,in]. Every dimension is at least 1 after loading, so in_channels is never
    // zero in the division below.
    const std::int32_t out_channels = weights.shape[0], in_channels = weights.shape[1];
    optional_bias(op, 2, out_channels);
    if (in.element_count() % static_cast<std::size_t>(in_channels) != 0) {
      op_fail("input " + shape_text(in.shape) + " does not divide into rows of " + std::to_string(in_channels));
    }
    // The input is read as rows of in_channels values. For example, [1,7,7,64] holds 3136 values;
    // with weights [10,3136] that is batch 1 and output [1,10].
    const auto batch = static_cast<std::int32_t>(in.element_count() / static_cast<std::size_t>(in_channels));
    require_output(op, {batch, out_channels});
  }

  // Used for LOGISTIC: the output shape must equal the input shape, at any rank.
  void check_same_shape(const ModelOperator& op) const {
    const auto& in = activation(op, 0, 0);
    require_output(op, in.shape);
  }

  // ---- whole-graph checks --------------------------------------------------------------

  // This XNNPACK has no concatenation node: the runtime places the inputs side by side
  // in the output buffer instead. That works only for a graph output along an axis
  // whose leading dimensions are all 1, with inputs that nothing else reads.
  void check_concatenations() {
    // Runs after every operator is loaded, so the consumer counts are final. A zero count for the
    // output and a count of 1 for each input mean that only this operator touches them.
    for (std::size_t i = 0; i < _model.operators.size(); ++i) {
      const auto& op = _model.operators[i];
      if (op.op != BuiltinOp::CONCATENATION) continue;
      _op_index = i;  // index after folding; good enough to find it
      _op = op.op;
      const auto out = op.outputs[0];
      if (std::find(_model.outputs.begin(), _model.outputs.end(), out) == _model.outputs.end() ||
          _consumers[static_cast<std::size_t>(out)] != 0) {
        op_fail("supported only as a graph output that no operator reads");
      }
      const auto& shape = _model.tensors[static_cast<std::size_t>(out)].shape;
      // The axis was normalized to a non-negative value in check_concatenation. For example,
      // output [1,10,2] on axis 1 passes, because only the leading 1 is checked.
      for (int d = 0; d < op.options.axis; ++d) {
        if (shape[static_cast<std::size_t>(d)] != 1) op_fail("supported only when the dimensions before the axis are 1");
      }
      for (auto in : op.inputs) {
        const bool graph_output = std::find(_model.outputs.begin(), _model.outputs.end(), in) != _model.outputs.end();
        const bool graph_input = std::find(_model.inputs.begin(), _model.inputs.end(), in) != _model.inputs.end();
        if (graph_output || graph_input || _consumers[static_cast<std::size_t>(in)] != 1) {
          op_fail("input tensor " + std::to_string(in) + " must be an intermediate value read by nothing else");
        }
      }
    }
  }

  // Counts elements, not bytes, across every non-constant tensor, including ones no operator
  // touches. It fails as soon as the running total passes the limit.
  void check_activation_memory() const {
    std::size_t total = 0;
    for (const auto& t : _model.tensors) {
      if (!t.is_constant()) total += t.element_count();
      if (total > MAX_ACTIVATION_ELEMENTS) fail("the graph's run-time tensors need too much memory");
    }
  }

  // The loader owns the raw graph for its own lifetime. Tensor data is copied out of it in
  // load_tensors, so the model never refers to it.
  tflite_raw::Graph _raw;
  TfliteModel& _model;
  // One flag per tensor, set when an operator writes it. Graph inputs and constants are never
  // flagged.
  std::vector<std::uint8_t> _produced;
  // How many operand slots read each tensor, counted across all operators including folded
  // DEQUANTIZE.
  std::vector<std::uint32_t> _consumers;
  // These two identify the operator named in op_fail messages. They are set per operator before
  // its checks run.
  std::size_t _op_index = 0;
  BuiltinOp _op = BuiltinOp::ADD;
};

TfliteModel TfliteModel::load(std::span<const std::uint8_t> bytes, std::string_view label) {
  TfliteModel model;
  // The label is set before parsing so that read_flatbuffer and every later error can name the
  // model.
  model._label = std::string(label);
  // The loader throws ModelError on the first failed check, so a model is returned only after
  // every check has passed.
  TfliteLoader(tflite_raw::read_flatbuffer(bytes, model._label), model).run();
  return model;
}

// Compares the declared shape of graph input index exactly with the given shape. index counts
// positions in the inputs list, not tensor indices.
void TfliteModel::require_input_shape(std::size_t index, std::span<const std::int32_t> shape) const {
  const Shape want(shape.begin(), shape.end());
  // The index is checked first, because inputs[index] is read on the next line.
  if (index >= inputs.size()) throw ModelError(_label + ": has " + std::to_string(inputs.size()) + " inputs, expected input " + std::to_string(index));
  const auto& got = tensors[static_cast<std::size_t>(inputs[index])].shape;
  if (got != want) throw ModelError(_label + ": input " + std::to_string(index) + " has shape " + shape_text(got) + ", expected " + shape_text(want));
}

// Lets a caller confirm the model has exactly the number of outputs it will read.
void TfliteModel::require_output_count(std::size_t count) const {
  if (outputs.size() != count) {
    throw ModelError(_label + ": has " + std::to_string(outputs.size()) + " outputs, expected " + std::to_string(count));
  }
}

// Same exact comparison as require_input_shape, for graph outputs. Output shapes were already made
// to agree with their computed values during loading.
void TfliteModel::require_output_shape(std::size_t index, std::span<const std::int32_t> shape) const {
  const Shape want(shape.begin(), shape.end());
  if (index >= outputs.size()) throw ModelError(_label + ": has no output " + std::to_string(index));
  const auto& got = tensors[static_cast<std::size_t>(outputs[index])].shape;
  if (got != want) throw ModelError(_label + ": output " + std::to_string(index) + " has shape " + shape_text(got) + ", expected " + shape_text(want));
}

}  // namespace darrowin
