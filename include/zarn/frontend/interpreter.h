// The host interpreter: runs a graph on given values with the reference
// kernels, the check that an imported model means what the file means.
#pragma once

#include <vector>

#include "zarn/frontend/model.h"
#include "zarn/graph/graph.h"
#include "zarn/support/error.h"

namespace zarn {

/// Computes every operation in order, in f32 with the encoder's reference
/// kernels (so an encoder graph reproduces the encoder reference to the bit),
/// and returns the graph's outputs in `graph.outputs` order. Every tensor no
/// operation produces (inputs and weights) needs a value in `bound` with its
/// element count. GELU is the tanh form whichever form a model was written in.
///
///   auto outputs = interpret(model.graph, values);   // values: inputs and weights by id
[[nodiscard]] Result<std::vector<std::vector<float>>> interpret(const Graph& graph, const TensorValues& bound);

}  // namespace zarn
