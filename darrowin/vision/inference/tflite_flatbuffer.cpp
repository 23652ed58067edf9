// The structural walk of a TFLite flatbuffer without generated code: every table,
// vector, string and scalar is checked with flatbuffers' Verifier primitives before it
// is read, so no read leaves the buffer whatever the bytes are. Field ids follow
// TFLite's schema.fbs (slot = 4 + 2 * id).
#include <flatbuffers/flatbuffers.h>

#include <cstring>
#include <string>

#include "darrowin/vision/inference/model_error.h"
#include "darrowin/vision/inference/tflite_raw.h"

namespace darrowin::tflite_raw {
namespace {

using flatbuffers::Offset;
using flatbuffers::String;
using flatbuffers::Table;
using flatbuffers::Vector;

// Maps a field id to its vtable offset. The vtable's first two uint16 entries hold its own size
// and the table's size, so id 0 sits at byte 4 and id 3 at byte 10.
constexpr flatbuffers::voffset_t slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// Field ids.
namespace model_f { constexpr int VERSION = 0, OPERATOR_CODES = 1, SUBGRAPHS = 2, DESCRIPTION = 3, BUFFERS = 4; }
namespace opcode_f { constexpr int DEPRECATED_BUILTIN_CODE = 0, CUSTOM_CODE = 1, VERSION = 2, BUILTIN_CODE = 3; }
namespace subgraph_f { constexpr int TENSORS = 0, INPUTS = 1, OUTPUTS = 2, OPERATORS = 3, NAME = 4; }
namespace tensor_f {
constexpr int SHAPE = 0, TYPE = 1, BUFFER = 2, NAME = 3, QUANTIZATION = 4, IS_VARIABLE = 5, SPARSITY = 6;
}
namespace quant_f { constexpr int SCALE = 2, ZERO_POINT = 3, DETAILS = 5; }
namespace buffer_f { constexpr int DATA = 0, OFFSET = 1, SIZE = 2; }
namespace operator_f {
// Ids 6 and 7 are never read, so whatever they hold is ignored.
constexpr int OPCODE_INDEX = 0, INPUTS = 1, OUTPUTS = 2, OPTIONS_TYPE = 3, OPTIONS = 4, CUSTOM_OPTIONS = 5,
              INTERMEDIATES = 8;
}

// read_flatbuffer() rejects any model whose version differs from this, including a missing
// version, which reads as 0.
constexpr std::uint32_t SCHEMA_VERSION = 3;

// One walk over one buffer. Every accessor verifies before it reads and throws
// ModelError naming `_where` (the table being read) on the first problem.
class Walker {
 public:
  // _label is kept as a reference, so the string passed in must outlive the Walker; the Verifier
  // covers the whole span with the limits from verifier_options().
  Walker(std::span<const std::uint8_t> bytes, const std::string& label)
      : _bytes(bytes), _label(label), _verifier(bytes.data(), bytes.size(), verifier_options()) {}

  // The message reads 'label: where: problem', or 'label: problem' while _where is empty; for
  // example 'palm.tflite: tensor 7: sparse tensors are not supported'.
  [[noreturn]] void fail(const std::string& problem) const {
    throw ModelError(_label + ": " + (_where.empty() ? "" : _where + ": ") + problem);
  }

  void set_where(std::string where) { _where = std::move(where); }

  // Eight bytes hold the 4-byte root offset plus the 4-byte file identifier that
  // BufferHasIdentifier compares. VerifyOffset(0) reads the root offset and returns 0 when it does
  // not point inside the buffer, so 0 means failure.
  const Table* root() {
    if (_bytes.size() < 8) fail("file too short to be a TFLite model (" + std::to_string(_bytes.size()) + " bytes)");
    if (!flatbuffers::BufferHasIdentifier(_bytes.data(), "TFL3")) {
      fail("not a TFLite model (no TFL3 identifier)");
    }
    const flatbuffers::uoffset_t off = _verifier.VerifyOffset(0);
    if (off == 0) fail("root table offset out of bounds");
    return start_table(reinterpret_cast<const Table*>(_bytes.data() + off), "model");
  }

  // Verifies the header of `table`; every table must be closed with end_table().
  const Table* start_table(const Table* table, const char* what) {
    // VerifyTableStart checks the vtable and counts the table against max_depth and max_tables.
    // end_table() lowers the depth again, so a table left open would keep the depth raised for
    // every later table.
    if (!table->VerifyTableStart(_verifier)) fail(std::string("malformed ") + what + " table");
    return table;
  }
  void end_table() { _verifier.EndTable(); }

  template <typename T>
  T scalar(const Table* t, int id, T fallback, const char* field) {
    // An absent field passes verification, and GetField then returns `fallback`; a present field
    // must lie inside the table and be aligned for T.
    if (!t->VerifyField<T>(_verifier, slot(id), alignof(T))) fail(std::string("field '") + field + "' out of bounds");
    return t->GetField<T>(slot(id), fallback);
  }

  // Looks only at the vtable entry and verifies nothing; it is used where presence alone decides.
  bool has(const Table* t, int id) const { return t->CheckField(slot(id)); }

  template <typename T>
  const Vector<T>* vector(const Table* t, int id, const char* field) {
    // For an absent field both checks pass and v is nullptr, which callers treat as a missing
    // vector.
    if (!t->VerifyOffset(_verifier, slot(id))) fail(std::string("field '") + field + "' has a bad offset");
    const auto* v = t->GetPointer<const Vector<T>*>(slot(id));
    if (!_verifier.VerifyVector(v)) fail(std::string("vector '") + field + "' out of bounds");
    return v;
  }

  std::string string(const Table* t, int id, const char* field) {
    if (!t->VerifyOffset(_verifier, slot(id))) fail(std::string("field '") + field + "' has a bad offset");
    const auto* s = t->GetPointer<const String*>(slot(id));
    if (!_verifier.VerifyString(s)) fail(std::string("string '") + field + "' out of bounds");
    // An absent string reads as empty, so callers cannot tell it apart from a present empty
    // string.
    return s ? s->str() : std::string();
  }

  // A sub-table field, or nullptr when absent; close a non-null result with end_table().
  const Table* table(const Table* t, int id, const char* field) {
    if (!t->VerifyOffset(_verifier, slot(id))) fail(std::string("field '") + field + "' has a bad offset");
    const auto* sub = t->GetPointer<const Table*>(slot(id));
    // Only a present sub-table is started, so only a non-null result needs end_table().
    return sub ? start_table(sub, field) : nullptr;
  }

  // Element `i` of a verified vector of tables; close it with end_table().
  const Table* element(const Vector<Offset<Table>>* v, flatbuffers::uoffset_t i, const char* what) {
    // Each element slot holds a uoffset relative to the slot itself. Slot i sits 4 * i bytes past
    // the vector's data, and its target is pos + off once VerifyOffset has checked that the target
    // lies inside the buffer.
    const auto* slot_ptr = reinterpret_cast<const std::uint8_t*>(v->Data()) + std::size_t{i} * sizeof(flatbuffers::uoffset_t);
    const auto pos = static_cast<std::size_t>(slot_ptr - _bytes.data());
    const flatbuffers::uoffset_t off = _verifier.VerifyOffset(pos);
    if (off == 0) fail(std::string(what) + " " + std::to_string(i) + " has a bad offset");
    return start_table(reinterpret_cast<const Table*>(_bytes.data() + pos + off), what);
  }

  std::vector<std::int32_t> ints(const Table* t, int id, const char* field) {
    const auto* v = vector<std::int32_t>(t, id, field);
    std::vector<std::int32_t> out;
    // A missing vector yields an empty result.
    if (v) out.assign(v->begin(), v->end());
    return out;
  }

 private:
  static flatbuffers::Verifier::Options verifier_options() {
    flatbuffers::Verifier::Options o;
    o.max_depth = 16;  // the model tree is 4 tables deep
    // The table budget grows with the tensor and operator limits: four tables for each, plus 1024.
    // A file with more tables fails verification.
    o.max_tables = 4u * (MAX_TENSORS + MAX_OPERATORS) + 1024;
    // Misaligned scalars, vectors and offsets fail verification instead of being read.
    o.check_alignment = true;
    o.check_nested_flatbuffers = false;
    return o;
  }

  std::span<const std::uint8_t> _bytes;
  const std::string& _label;
  flatbuffers::Verifier _verifier;
  // The part of the model being read; fail() uses it as the message prefix.
  std::string _where;
};

// Returns the larger of the two code fields. An old file with deprecated 4 and builtin 0 gives 4;
// one with deprecated 127 and builtin 150 gives 150.
std::int32_t read_opcode(Walker& w, const Table* code) {
  const auto deprecated = w.scalar<std::int8_t>(code, opcode_f::DEPRECATED_BUILTIN_CODE, 0, "deprecated_builtin_code");
  const auto builtin = w.scalar<std::int32_t>(code, opcode_f::BUILTIN_CODE, 0, "builtin_code");
  // The version is read only so that its bounds are verified; its value is not used.
  w.scalar<std::int32_t>(code, opcode_f::VERSION, 1, "version");
  const std::string custom = w.string(code, opcode_f::CUSTOM_CODE, "custom_code");
  // A non-empty custom_code marks a custom operator; an absent one reads as empty and passes.
  if (!custom.empty()) w.fail("custom operator '" + custom + "' is not supported");
  // TFLite's rule: the int8 field was kept for codes below 127, the int32 one added later.
  return std::max<std::int32_t>(deprecated, builtin);
}

// The returned span points into the flatbuffer's own bytes, and a buffer without data gives an
// empty span. Any nonzero offset or size marks data stored outside the flatbuffer, which is
// rejected.
std::span<const std::uint8_t> read_buffer(Walker& w, const Table* buffer) {
  const auto* data = w.vector<std::uint8_t>(buffer, buffer_f::DATA, "data");
  const auto offset = w.scalar<std::uint64_t>(buffer, buffer_f::OFFSET, 0, "offset");
  const auto size = w.scalar<std::uint64_t>(buffer, buffer_f::SIZE, 0, "size");
  if (offset != 0 || size != 0) w.fail("data stored outside the flatbuffer is not supported");
  if (data == nullptr) return {};
  return {data->Data(), data->size()};
}

Tensor read_tensor(Walker& w, const Table* t, const std::vector<std::span<const std::uint8_t>>& buffers) {
  Tensor tensor;
  tensor.name = w.string(t, tensor_f::NAME, "name");
  tensor.shape = w.ints(t, tensor_f::SHAPE, "shape");
  tensor.type = w.scalar<std::int8_t>(t, tensor_f::TYPE, 0, "type");
  // When the buffer field is absent the index is 0, and read_flatbuffer has already required that
  // entry to exist.
  const auto buffer = w.scalar<std::uint32_t>(t, tensor_f::BUFFER, 0, "buffer");
  if (buffer >= buffers.size()) {
    w.fail("buffer index " + std::to_string(buffer) + " out of range (" + std::to_string(buffers.size()) + " buffers)");
  }
  tensor.data = buffers[buffer];
  if (w.scalar<std::uint8_t>(t, tensor_f::IS_VARIABLE, 0, "is_variable") != 0) w.fail("variable tensors are not supported");
  if (w.has(t, tensor_f::SPARSITY)) w.fail("sparse tensors are not supported");
  // A quantization table is accepted only when it carries no scales, zero points or details; it
  // must still be closed.
  if (const Table* q = w.table(t, tensor_f::QUANTIZATION, "quantization")) {
    const auto* scale = w.vector<float>(q, quant_f::SCALE, "scale");
    const auto* zero = w.vector<std::int64_t>(q, quant_f::ZERO_POINT, "zero_point");
    if ((scale && scale->size() != 0) || (zero && zero->size() != 0) || w.has(q, quant_f::DETAILS)) {
      w.fail("quantized tensors are not supported");
    }
    w.end_table();
  }
  return tensor;
}

// Option field ids depend on the options type, so each case names its own. Fields are verified
// even when read only to be discarded (depth_multiplier, pot_scale_int16, new_height, new_width).
// Any type not listed fails, whatever the operator's builtin code.
void read_options(Walker& w, const Table* o, std::uint8_t type, OpOptions& opt) {
  auto padding = [&](int id) {
    const auto p = w.scalar<std::int8_t>(o, id, 0, "padding");
    // Only 0 and 1 are accepted, the two values cast to Padding.
    if (p != 0 && p != 1) w.fail("unknown padding " + std::to_string(p));
    opt.padding = static_cast<Padding>(p);
  };
  auto activation = [&](int id) {
    const auto a = w.scalar<std::int8_t>(o, id, 0, "fused_activation_function");
    // Only activation codes 0 to 3 are accepted.
    if (a < 0 || a > 3) w.fail("fused activation " + std::to_string(a) + " is not supported");
    opt.activation = static_cast<Activation>(a);
  };
  auto int_field = [&](int id, int fallback, const char* name) { return w.scalar<std::int32_t>(o, id, fallback, name); };
  auto bool_field = [&](int id, bool fallback, const char* name) {
    return w.scalar<std::uint8_t>(o, id, fallback ? 1 : 0, name) != 0;
  };
  switch (type) {
    // Absent strides read as 0, absent dilations as 1.
    case OPTIONS_CONV_2D:
      padding(0);
      opt.stride_w = int_field(1, 0, "stride_w");
      opt.stride_h = int_field(2, 0, "stride_h");
      activation(3);
      opt.dilation_w = int_field(4, 1, "dilation_w_factor");
      opt.dilation_h = int_field(5, 1, "dilation_h_factor");
      break;
    case OPTIONS_DEPTHWISE_CONV_2D:
      padding(0);
      opt.stride_w = int_field(1, 0, "stride_w");
      opt.stride_h = int_field(2, 0, "stride_h");
      int_field(3, 0, "depth_multiplier");  // redundant with the shapes, which decide
      activation(4);
      opt.dilation_w = int_field(5, 1, "dilation_w_factor");
      opt.dilation_h = int_field(6, 1, "dilation_h_factor");
      break;
    case OPTIONS_POOL_2D:
      padding(0);
      opt.stride_w = int_field(1, 0, "stride_w");
      opt.stride_h = int_field(2, 0, "stride_h");
      opt.filter_w = int_field(3, 0, "filter_width");
      opt.filter_h = int_field(4, 0, "filter_height");
      activation(5);
      break;
    case OPTIONS_FULLY_CONNECTED:
      activation(0);
      if (w.scalar<std::int8_t>(o, 1, 0, "weights_format") != 0) w.fail("shuffled fully-connected weights are not supported");
      if (bool_field(2, false, "keep_num_dims")) w.fail("keep_num_dims is not supported");
      if (bool_field(3, false, "asymmetric_quantize_inputs")) w.fail("asymmetric_quantize_inputs is not supported");
      break;
    case OPTIONS_CONCATENATION:
      opt.axis = int_field(0, 0, "axis");
      activation(1);
      break;
    case OPTIONS_ADD:
      activation(0);
      bool_field(1, true, "pot_scale_int16");  // int16 only
      break;
    case OPTIONS_RESIZE_BILINEAR:
      int_field(0, 0, "new_height");  // deprecated: the size input decides
      int_field(1, 0, "new_width");
      opt.align_corners = bool_field(2, false, "align_corners");
      opt.half_pixel_centers = bool_field(3, false, "half_pixel_centers");
      break;
    // Pad options have no fields to read; the table itself has already been verified as a table.
    case OPTIONS_PAD:
      break;
    case OPTIONS_REDUCER:
      opt.keep_dims = bool_field(0, false, "keep_dims");
      break;
    default:
      w.fail("builtin options type " + std::to_string(type) + " is not supported");
  }
}

Operator read_operator(Walker& w, const Table* t, const std::vector<std::int32_t>& opcodes) {
  Operator op;
  // An absent opcode_index reads as 0, which must still be below the number of operator codes.
  const auto index = w.scalar<std::uint32_t>(t, operator_f::OPCODE_INDEX, 0, "opcode_index");
  if (index >= opcodes.size()) {
    w.fail("opcode index " + std::to_string(index) + " out of range (" + std::to_string(opcodes.size()) + " codes)");
  }
  op.builtin_code = opcodes[index];
  op.inputs = w.ints(t, operator_f::INPUTS, "inputs");
  op.outputs = w.ints(t, operator_f::OUTPUTS, "outputs");
  op.options_type = w.scalar<std::uint8_t>(t, operator_f::OPTIONS_TYPE, 0, "builtin_options_type");
  const Table* options = w.table(t, operator_f::OPTIONS, "builtin_options");
  // The options table and its type must agree both ways: a table without a type fails, and so does
  // a type without a table.
  if (options != nullptr && op.options_type == OPTIONS_NONE) w.fail("builtin options without a type");
  if (op.options_type != OPTIONS_NONE) {
    if (options == nullptr) w.fail("builtin options type " + std::to_string(op.options_type) + " without its table");
    read_options(w, options, op.options_type, op.options);
  }
  // Closed after read_options(), balancing the start made by w.table().
  if (options) w.end_table();
  const auto* custom = w.vector<std::uint8_t>(t, operator_f::CUSTOM_OPTIONS, "custom_options");
  if (custom && custom->size() != 0) w.fail("custom options are not supported");
  const auto* intermediates = w.vector<std::int32_t>(t, operator_f::INTERMEDIATES, "intermediates");
  if (intermediates && intermediates->size() != 0) w.fail("intermediate tensors are not supported");
  return op;
}

}  // namespace

// The size limit is checked before any parsing. Parts are then read in dependency order: buffers
// before tensors, which index them, and operator codes before operators, which index those. The
// location prefix is set before each element so that failures name it.
Graph read_flatbuffer(std::span<const std::uint8_t> bytes, const std::string& label) {
  if (bytes.size() > MAX_MODEL_BYTES) {
    throw ModelError(label + ": file too large for a model (" + std::to_string(bytes.size()) + " bytes)");
  }
  Walker w(bytes, label);
  const Table* model = w.root();

  const auto version = w.scalar<std::uint32_t>(model, model_f::VERSION, 0, "version");
  if (version != SCHEMA_VERSION) w.fail("schema version " + std::to_string(version) + " is not supported (expected 3)");
  w.string(model, model_f::DESCRIPTION, "description");

  std::vector<std::span<const std::uint8_t>> buffers;
  if (const auto* list = w.vector<Offset<Table>>(model, model_f::BUFFERS, "buffers")) {
    // One buffer per tensor, plus the entry at index 0.
    if (list->size() > MAX_TENSORS + 1) w.fail("too many buffers (" + std::to_string(list->size()) + ")");
    buffers.reserve(list->size());
    for (flatbuffers::uoffset_t i = 0; i < list->size(); ++i) {
      w.set_where("buffer " + std::to_string(i));
      const Table* b = w.element(list, i, "buffer");
      buffers.push_back(read_buffer(w, b));
      w.end_table();
    }
  }
  // Cleared so that later messages name no buffer.
  w.set_where("");
  // Tensors without a buffer field use index 0, so at least one entry is required.
  if (buffers.empty()) w.fail("no buffers (entry 0 must be the empty sentinel)");

  std::vector<std::int32_t> opcodes;
  if (const auto* list = w.vector<Offset<Table>>(model, model_f::OPERATOR_CODES, "operator_codes")) {
    if (list->size() > MAX_OPERATORS) w.fail("too many operator codes (" + std::to_string(list->size()) + ")");
    for (flatbuffers::uoffset_t i = 0; i < list->size(); ++i) {
      w.set_where("operator code " + std::to_string(i));
      const Table* c = w.element(list, i, "operator code");
      opcodes.push_back(read_opcode(w, c));
      w.end_table();
    }
  }
  w.set_where("");

  const auto* subgraphs = w.vector<Offset<Table>>(model, model_f::SUBGRAPHS, "subgraphs");
  // A missing subgraph vector counts as zero subgraphs.
  if (subgraphs == nullptr || subgraphs->size() != 1) {
    w.fail("expected exactly one subgraph, found " + std::to_string(subgraphs ? subgraphs->size() : 0));
  }
  Graph graph;
  w.set_where("subgraph 0");
  const Table* sg = w.element(subgraphs, 0, "subgraph");
  // The name is read only so that its bounds are verified.
  w.string(sg, subgraph_f::NAME, "name");
  graph.inputs = w.ints(sg, subgraph_f::INPUTS, "inputs");
  graph.outputs = w.ints(sg, subgraph_f::OUTPUTS, "outputs");

  if (const auto* list = w.vector<Offset<Table>>(sg, subgraph_f::TENSORS, "tensors")) {
    if (list->size() > MAX_TENSORS) w.fail("too many tensors (" + std::to_string(list->size()) + ")");
    graph.tensors.reserve(list->size());
    for (flatbuffers::uoffset_t i = 0; i < list->size(); ++i) {
      w.set_where("tensor " + std::to_string(i));
      const Table* t = w.element(list, i, "tensor");
      graph.tensors.push_back(read_tensor(w, t, buffers));
      w.end_table();
    }
  }
  // Back to the subgraph prefix for failures in the operators vector itself.
  w.set_where("subgraph 0");
  if (const auto* list = w.vector<Offset<Table>>(sg, subgraph_f::OPERATORS, "operators")) {
    if (list->size() > MAX_OPERATORS) w.fail("too many operators (" + std::to_string(list->size()) + ")");
    graph.operators.reserve(list->size());
    for (flatbuffers::uoffset_t i = 0; i < list->size(); ++i) {
      w.set_where("operator " + std::to_string(i));
      const Table* o = w.element(list, i, "operator");
      graph.operators.push_back(read_operator(w, o, opcodes));
      w.end_table();
    }
  }
  // Closing in the reverse order of opening keeps the verifier's depth count balanced.
  w.end_table();  // subgraph
  w.end_table();  // model
  return graph;
}

}  // namespace darrowin::tflite_raw
