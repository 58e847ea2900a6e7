// A model as a user brings it: a graph, the values of its weights, and the
// reader that picks the file's format from its content.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/graph/graph.h"
#include "zarn/support/error.h"

namespace zarn {

/// Values of graph tensors by id, each row-major with the tensor's element count.
using TensorValues = std::map<TensorId, std::vector<float>>;

/// A graph and the values of those of its weights that the file holds; a
/// JSON graph holds none, an ONNX model every initialiser it uses.
struct Model {
  Graph graph;
  TensorValues weights;
};

/// What a file cannot say by itself.
struct ImportOptions {
  /// Values of the symbolic dimensions of an ONNX model's inputs, by name.
  std::map<std::string, std::size_t, std::less<>> dims;
};

enum class ModelFormat { Json, Onnx };

/// The format of a file's content: JSON text starts with an object or array
/// (after blanks), a serialised ONNX model with its first field's tag. Content
/// that is neither counts by its file name's extension, then as JSON, so that
/// the reader's errors say what the file was meant to be.
[[nodiscard]] ModelFormat detect_model_format(std::string_view bytes, std::string_view file_name) noexcept;

/// Reads a model in the format `detect_model_format` finds.
[[nodiscard]] Result<Model> read_model(std::string_view bytes, std::string_view file_name,
                                       const ImportOptions& options);

}  // namespace zarn
