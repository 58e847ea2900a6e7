// Reading the values of a serialised ONNX tensor: initialisers, constants and
// the operator test data's inputs and outputs.
#pragma once

#include <onnx/onnx_pb.h>

#include "zarn/frontend/onnx.h"

namespace zarn {

/// The values of a tensor held inline (float, or integer types widened to
/// int64); other element types give the type's name and no values. Fails on
/// external data, data that does not match the shape, or a shape that overflows.
[[nodiscard]] Result<OnnxTensor> read_tensor_proto(const onnx::TensorProto& tensor);

/// The name of an ONNX element type, for example "uint8".
[[nodiscard]] std::string tensor_type_name(int type);

}  // namespace zarn
