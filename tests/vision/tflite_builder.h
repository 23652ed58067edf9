/*
 * Records tensors, constant byte buffers and operators in plain vectors, then serializes them in a
 * single pass in finish() as a TFLite model flatbuffer, writing each table field by slot number
 * instead of through schema-generated code. The integers returned for tensors are positions in the
 * tensor list, and op() and finish() take these same positions as inputs and outputs. Buffer 0
 * stays empty, so any tensor without data can point at it. Operator options are callbacks that
 * write their own table into the shared builder while finish() serializes that operator.
 */
#pragma once
// Builds small TFLite flatbuffers without generated code, for the model reader's tests
// and the fuzzer's seed corpus: tensors, constant buffers, operators with options.
#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace darrowin::test_support {

// A flatbuffer vtable starts with two 16-bit header entries, so field 0 sits at byte 4 and field 3
// at byte 10.
constexpr flatbuffers::voffset_t fb_slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// binary16 bits of `value` (round to nearest; normal range, which test values stay in).
inline std::uint16_t float_to_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  // Rebias the float exponent (bias 127) to the half exponent (bias 15); for example, 1.0f has
  // exponent field 127, which becomes 15.
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
  // Zero of either sign keeps only its sign bit.
  if ((bits & 0x7FFFFFFFu) == 0) return static_cast<std::uint16_t>(sign);
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // flush tiny values to zero
  // Values past the largest half exponent become signed infinity: all exponent bits set and a zero
  // mantissa.
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // Keep the top 10 of the 23 float mantissa bits.
  std::uint32_t mantissa = (bits >> 13) & 0x3FFu;
  // Round to nearest with ties to even: the 13 dropped bits are compared with half a unit, and an
  // exact tie rounds up only when the kept mantissa is odd.
  if ((bits & 0x1FFFu) > 0x1000u || ((bits & 0x1FFFu) == 0x1000u && (mantissa & 1u))) ++mantissa;
  // Adding instead of OR-ing lets a rounding carry spill into the exponent; a mantissa of 0x3FF
  // plus one becomes the next power of two.
  return static_cast<std::uint16_t>(sign | ((static_cast<std::uint32_t>(exponent) << 10) + mantissa));
}

class TfliteBuilder {
 public:
  using Options = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>;

  // TensorType enum values from the TFLite schema for the element types these tests build.
  static constexpr std::int8_t FLOAT32 = 0, FLOAT16 = 1, INT32 = 2, UINT8 = 3, INT8 = 9;

  // Writes every element even when it equals its default, so a zero opcode index or a FLOAT32 type
  // still appears explicitly in the tables.
  TfliteBuilder() { _fbb.ForceDefaults(true); }

  // A run-time value of `shape`; returns its tensor index.
  int value(std::vector<std::int32_t> shape, std::int8_t type = FLOAT32) { return add_tensor(std::move(shape), type, {}); }

  // Stores the floats' raw bytes in host byte order as a new buffer.
  int constant_f32(std::vector<std::int32_t> shape, const std::vector<float>& values) {
    return add_tensor(std::move(shape), FLOAT32, bytes_of(values));
  }
  int constant_i32(std::vector<std::int32_t> shape, const std::vector<std::int32_t>& values) {
    return add_tensor(std::move(shape), INT32, bytes_of(values));
  }
  // A FLOAT16 constant and the DEQUANTIZE that expands it; returns the fp32 tensor.
  int weights_f16(std::vector<std::int32_t> shape, const std::vector<float>& values) {
    std::vector<std::uint16_t> half;
    for (float v : values) half.push_back(float_to_half(v));
    // Shape is copied, not moved, because the fp32 output tensor on the next line needs it too.
    const int packed = add_tensor(shape, FLOAT16, bytes_of(half));
    const int expanded = value(shape);
    // No options table is attached to this operator.
    op(6, {packed}, {expanded});
    return expanded;
  }
  // A tensor with arbitrary raw data bytes and type.
  int raw_tensor(std::vector<std::int32_t> shape, std::int8_t type, std::vector<std::uint8_t> data) {
    // Empty data leaves the tensor on the empty buffer 0, as value() does.
    return add_tensor(std::move(shape), type, std::move(data));
  }

  // An operator with `builtin` code; `options_type` is the BuiltinOptions union index.
  void op(std::int32_t builtin, std::vector<std::int32_t> inputs, std::vector<std::int32_t> outputs,
          std::uint8_t options_type = 0, Options options = {}) {
    // Only recorded here; the options callback runs inside finish().
    _ops.push_back({builtin, std::move(inputs), std::move(outputs), options_type, std::move(options)});
  }

  // The finished model file with graph `inputs` and `outputs`.
  std::vector<std::uint8_t> finish(const std::vector<std::int32_t>& inputs, const std::vector<std::int32_t>& outputs,
                                   std::uint32_t version = 3) {
    using flatbuffers::Offset;
    using flatbuffers::Table;
    auto& b = _fbb;
    std::vector<std::int32_t> codes;  // distinct builtin codes in first-use order
    std::vector<Offset<Table>> op_tables;
    for (const auto& o : _ops) {
      // A linear search maps the builtin to its opcode-table index; for example, ops CONV_2D, ADD,
      // CONV_2D give codes [3, 0] and indices 0, 1, 0.
      std::size_t code_index = 0;
      while (code_index < codes.size() && codes[code_index] != o.builtin) ++code_index;
      if (code_index == codes.size()) codes.push_back(o.builtin);
      const auto in = b.CreateVector(o.inputs);
      const auto out = b.CreateVector(o.outputs);
      // Options are built before StartTable because a flatbuffer table cannot be started while
      // another table is under construction.
      const flatbuffers::Offset<void> options = o.options ? o.options(b) : flatbuffers::Offset<void>();
      const auto start = b.StartTable();
      // Operator fields: 0 opcode index, 1 inputs, 2 outputs, 3 options union type, 4 options
      // table.
      b.AddElement<std::uint32_t>(fb_slot(0), static_cast<std::uint32_t>(code_index), 0);
      b.AddOffset(fb_slot(1), in);
      b.AddOffset(fb_slot(2), out);
      b.AddElement<std::uint8_t>(fb_slot(3), o.options_type, 0);
      // With no options the field is left out, so the union value is absent.
      if (!options.IsNull()) b.AddOffset(fb_slot(4), options);
      op_tables.push_back(Offset<Table>(b.EndTable(start)));
    }
    std::vector<Offset<Table>> tensor_tables;
    for (const auto& t : _tensors) {
      const auto shape = b.CreateVector(t.shape);
      const auto name = b.CreateString(t.name);
      // Each tensor gets its own empty quantization table, built before the tensor table starts.
      const auto quant_start = b.StartTable();
      const auto quant = Offset<Table>(b.EndTable(quant_start));
      const auto start = b.StartTable();
      // Tensor fields: 0 shape, 1 type, 2 buffer index, 3 name, 4 quantization.
      b.AddOffset(fb_slot(0), shape);
      b.AddElement<std::int8_t>(fb_slot(1), t.type, 0);
      b.AddElement<std::uint32_t>(fb_slot(2), t.buffer, 0);
      b.AddOffset(fb_slot(3), name);
      b.AddOffset(fb_slot(4), quant);
      tensor_tables.push_back(Offset<Table>(b.EndTable(start)));
    }
    // All child vectors and strings are created before the subgraph table starts, for the same
    // no-nesting reason.
    const auto tensors = b.CreateVector(tensor_tables);
    const auto ops = b.CreateVector(op_tables);
    const auto graph_in = b.CreateVector(inputs);
    const auto graph_out = b.CreateVector(outputs);
    const auto graph_name = b.CreateString("main");
    const auto sg_start = b.StartTable();
    // SubGraph fields: 0 tensors, 1 inputs, 2 outputs, 3 operators, 4 name.
    b.AddOffset(fb_slot(0), tensors);
    b.AddOffset(fb_slot(1), graph_in);
    b.AddOffset(fb_slot(2), graph_out);
    b.AddOffset(fb_slot(3), ops);
    b.AddOffset(fb_slot(4), graph_name);
    const auto subgraph = Offset<Table>(b.EndTable(sg_start));

    std::vector<Offset<Table>> code_tables;
    for (auto c : codes) {
      const auto start = b.StartTable();
      // Slot 0 holds the int8 deprecated builtin code, clamped to 127 for larger codes; slot 3
      // holds the full code and slot 2 version 1, so PRELU (54) is stored as 54 in both.
      b.AddElement<std::int8_t>(fb_slot(0), static_cast<std::int8_t>(c < 127 ? c : 127), 0);
      b.AddElement<std::int32_t>(fb_slot(2), 1, 0);
      b.AddElement<std::int32_t>(fb_slot(3), c, 0);
      code_tables.push_back(Offset<Table>(b.EndTable(start)));
    }
    std::vector<Offset<Table>> buffer_tables;
    for (const auto& data : _buffers) {
      flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> vec;
      // An empty buffer gets no data vector at all; otherwise the data starts on a 16-byte
      // boundary within the file.
      if (!data.empty()) {
        b.ForceVectorAlignment(data.size(), 1, 16);
        vec = b.CreateVector(data);
      }
      const auto start = b.StartTable();
      if (!data.empty()) b.AddOffset(fb_slot(0), vec);
      buffer_tables.push_back(Offset<Table>(b.EndTable(start)));
    }
    const auto code_vec = b.CreateVector(code_tables);
    const auto subgraphs = b.CreateVector(std::vector<Offset<Table>>{subgraph});
    const auto buffers = b.CreateVector(buffer_tables);
    const auto description = b.CreateString("test model");
    const auto start = b.StartTable();
    // Model fields: 0 schema version, 1 operator codes, 2 subgraphs, 3 description, 4 buffers.
    b.AddElement<std::uint32_t>(fb_slot(0), version, 0);
    b.AddOffset(fb_slot(1), code_vec);
    b.AddOffset(fb_slot(2), subgraphs);
    b.AddOffset(fb_slot(3), description);
    b.AddOffset(fb_slot(4), buffers);
    const auto model = Offset<Table>(b.EndTable(start));
    // TFL3 is the file identifier that TFLite readers check at bytes 4 to 7.
    b.Finish(model, "TFL3");
    // Copies the finished bytes out, so the result does not point into the builder's storage.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
  }

  // ---- option tables -----------------------------------------------------------------

  static Options conv_options(std::int8_t padding, int stride, std::int8_t activation = 0) {
    // Conv2DOptions: padding (0 SAME, 1 VALID), stride_w, stride_h, then fused activation (3 is
    // RELU6 in the tiny models); the same stride goes to both axes.
    return [=](flatbuffers::FlatBufferBuilder& b) {
      const auto s = b.StartTable();
      b.AddElement<std::int8_t>(fb_slot(0), padding, -1);
      b.AddElement<std::int32_t>(fb_slot(1), stride, -1);
      b.AddElement<std::int32_t>(fb_slot(2), stride, -1);
      b.AddElement<std::int8_t>(fb_slot(3), activation, -1);
      return flatbuffers::Offset<void>(b.EndTable(s));
    };
  }
  // Same layout as conv_options, except that slot 3 is the depth multiplier, fixed at 1, and the
  // activation moves to slot 4.
  static Options depthwise_options(std::int8_t padding, int stride, std::int8_t activation = 0) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
      const auto s = b.StartTable();
      b.AddElement<std::int8_t>(fb_slot(0), padding, -1);
      b.AddElement<std::int32_t>(fb_slot(1), stride, -1);
      b.AddElement<std::int32_t>(fb_slot(2), stride, -1);
      b.AddElement<std::int32_t>(fb_slot(3), 1, -1);
      b.AddElement<std::int8_t>(fb_slot(4), activation, -1);
      return flatbuffers::Offset<void>(b.EndTable(s));
    };
  }
  // Pool2DOptions: padding, then the same stride on both axes in slots 1 and 2, then the same
  // filter size in slots 3 and 4.
  static Options pool_options(std::int8_t padding, int stride, int filter) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
      const auto s = b.StartTable();
      b.AddElement<std::int8_t>(fb_slot(0), padding, -1);
      b.AddElement<std::int32_t>(fb_slot(1), stride, -1);
      b.AddElement<std::int32_t>(fb_slot(2), stride, -1);
      b.AddElement<std::int32_t>(fb_slot(3), filter, -1);
      b.AddElement<std::int32_t>(fb_slot(4), filter, -1);
      return flatbuffers::Offset<void>(b.EndTable(s));
    };
  }
  // A table of one scalar field (AddOptions activation, ConcatenationOptions axis,
  // ReducerOptions keep_dims, ...), or of none.
  template <typename T>
  static Options scalar_options(int id, T value) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
      const auto s = b.StartTable();
      // A default of value + 1 never equals value, so the field is always written; keep_dims 0
      // gets default 1.
      b.AddElement<T>(fb_slot(id), value, static_cast<T>(value + 1));
      return flatbuffers::Offset<void>(b.EndTable(s));
    };
  }
  static Options empty_options() {
    // An options table with no fields, for operators whose option tables the tests leave blank.
    return [](flatbuffers::FlatBufferBuilder& b) { return flatbuffers::Offset<void>(b.EndTable(b.StartTable())); };
  }
  static Options resize_options(bool align_corners, bool half_pixel_centers) {
    return [=](flatbuffers::FlatBufferBuilder& b) {
      const auto s = b.StartTable();
      // ResizeBilinearOptions fields start at slot 2; a default of 2 matches neither bool, so both
      // flags are always written.
      b.AddElement<std::uint8_t>(fb_slot(2), align_corners, 2);
      b.AddElement<std::uint8_t>(fb_slot(3), half_pixel_centers, 2);
      return flatbuffers::Offset<void>(b.EndTable(s));
    };
  }

 private:
  template <typename T>
  static std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    // The empty check keeps memcpy from being called with the data pointer of an empty vector.
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
  }

  // Every non-empty data block gets a new buffer whose index is its position in _buffers; tensors
  // are named t0, t1, and so on by index.
  int add_tensor(std::vector<std::int32_t> shape, std::int8_t type, std::vector<std::uint8_t> data) {
    std::uint32_t buffer = 0;
    if (!data.empty()) {
      _buffers.push_back(std::move(data));
      buffer = static_cast<std::uint32_t>(_buffers.size() - 1);
    }
    _tensors.push_back({std::move(shape), type, buffer, "t" + std::to_string(_tensors.size())});
    return static_cast<int>(_tensors.size() - 1);
  }

  struct Tensor {
    std::vector<std::int32_t> shape;
    std::int8_t type;
    // Index into _buffers; 0 means the tensor has no data.
    std::uint32_t buffer;
    std::string name;
  };
  struct Op {
    std::int32_t builtin;
    std::vector<std::int32_t> inputs, outputs;
    // BuiltinOptions union index, 0 when the operator carries no options.
    std::uint8_t options_type;
    Options options;
  };

  // Every table in the model is serialized into this one builder by finish().
  flatbuffers::FlatBufferBuilder _fbb;
  std::vector<Tensor> _tensors;
  std::vector<std::vector<std::uint8_t>> _buffers{std::vector<std::uint8_t>{}};  // entry 0: empty sentinel
  std::vector<Op> _ops;
};

// Builtin operator codes and BuiltinOptions union indices used by the tests.
namespace op {
// Values from the TFLite BuiltinOperator enum.
constexpr std::int32_t ADD = 0, CONCATENATION = 2, CONV_2D = 3, DEPTHWISE_CONV_2D = 4, FULLY_CONNECTED = 9,
                       LOGISTIC = 14, MAX_POOL_2D = 17, RESHAPE = 22, RESIZE_BILINEAR = 23, SOFTMAX = 25, PAD = 34,
                       MEAN = 40, PRELU = 54;
}
namespace opt {
// BuiltinOptions union indices that go with the op codes; operators without options, such as
// LOGISTIC or PRELU, pass none.
constexpr std::uint8_t CONV_2D = 1, DEPTHWISE_CONV_2D = 2, POOL_2D = 5, FULLY_CONNECTED = 8, CONCATENATION = 10,
                       ADD = 11, RESIZE_BILINEAR = 15, PAD = 22, REDUCER = 27;
}

}  // namespace darrowin::test_support
