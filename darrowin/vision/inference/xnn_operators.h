#pragma once
// One TFLite operator as XNNPACK subgraph nodes. Value ids are the TFLite tensor
// indices (the subgraph reserves one external id per tensor).
#include <xnnpack.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "darrowin/vision/inference/tflite_model.h"

namespace darrowin {

// The output range a fused activation clamps to.
struct Clamp {
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();
};
Clamp clamp_of(Activation activation);

// The XNNPACK value ids an operator reads as values (constant INT32 parameter
// tensors such as paddings or sizes are read on the host instead).
std::vector<std::int32_t> xnn_value_operands(const ModelOperator& op);

// Adds the nodes of `op` to `subgraph`; returns XNNPACK's status. CONCATENATION adds
// nothing: the graph builder lays its inputs out in the output buffer.
xnn_status define_xnn_operator(xnn_subgraph_t subgraph, const TfliteModel& model, const ModelOperator& op);

}  // namespace darrowin
