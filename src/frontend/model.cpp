// A model as a user brings it, and the reader that picks the file's format.
#include "zarn/frontend/model.h"

#include "zarn/frontend/graph_json.h"
#include "zarn/frontend/onnx.h"

namespace zarn {

ModelFormat detect_model_format(std::string_view bytes, std::string_view file_name) noexcept {
  for (const char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '{' || c == '[') return ModelFormat::Json;
    break;
  }
  // Every ONNX writer puts the IR version, field 1 as a varint, first.
  if (!bytes.empty() && bytes.front() == '\x08') return ModelFormat::Onnx;
  constexpr std::string_view kOnnxExtension = ".onnx";
  if (file_name.size() >= kOnnxExtension.size() &&
      file_name.substr(file_name.size() - kOnnxExtension.size()) == kOnnxExtension) {
    return ModelFormat::Onnx;
  }
  return ModelFormat::Json;
}

Result<Model> read_model(std::string_view bytes, std::string_view file_name, const ImportOptions& options) {
  if (detect_model_format(bytes, file_name) == ModelFormat::Onnx) return import_onnx(bytes, options);
  auto graph = parse_graph_json(bytes);
  if (!graph) return tl::unexpected(graph.error());
  return Model{std::move(*graph), {}};
}

}  // namespace zarn
