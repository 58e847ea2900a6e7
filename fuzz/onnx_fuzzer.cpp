// Fuzzes the ONNX reader through the whole compiler and the host interpreter:
// any bytes the reader accepts and `compile` turns into a schedule must lower
// completely and pass the exchange verifier, and the interpreter must run the
// imported graph on its weights and zero inputs without a fault. Rejections
// are fine; a crash, a sanitizer report, a lowering error or a verifier
// mismatch on an accepted model is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "zarn/exchange/topology.h"
#include "zarn/frontend/interpreter.h"
#include "zarn/frontend/onnx.h"
#include "zarn/graph/compile.h"
#include "zarn/lowering/pipeline.h"

namespace {

const zarn::exchange::Topology& pelm() {
  static const zarn::exchange::Topology topology = zarn::exchange::Topology::pelm();
  return topology;
}

// Graphs past this many elements in one tensor are compiled but not interpreted:
// the interpreter would spend the fuzzer's time on arithmetic, not on branches.
constexpr std::size_t kMaxInterpretedElements = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zarn::ImportOptions options;
  options.dims = {{"batch", 3}, {"sequence", 5}};
  auto model = zarn::import_onnx(bytes, options);
  if (!model) {
    zarn::fuzz::check(!model.error().message().empty(), "a rejected model carries no message");
    zarn::fuzz::note_refusal("the reader", model.error().message());
    return 0;
  }
  zarn::fuzz::check(zarn::validate(model->graph).has_value(), "the reader built a graph that does not validate");

  bool small = true;
  zarn::TensorValues values = model->weights;
  for (const zarn::Tensor& t : model->graph.tensors) {
    const auto elements = t.elements();
    small = small && elements && *elements <= kMaxInterpretedElements;
    if (small && !t.producer && values.count(t.id) == 0) values[t.id] = std::vector<float>(*elements, 0.0F);
  }
  if (small) {
    auto outputs = zarn::interpret(model->graph, values);
    if (!outputs) zarn::fuzz::finding("an imported graph does not interpret: " + outputs.error().message());
  }

  zarn::CompilerOptions compile_options;
  compile_options.tile_count = static_cast<std::uint16_t>(1 + size % 32);
  auto schedule = zarn::compile(model->graph, compile_options);
  if (!schedule) {
    zarn::fuzz::note_refusal("compile", schedule.error().message());
    return 0;
  }
  zarn::PipelineOptions pipeline;
  pipeline.threads = 1;
  auto report = zarn::lower_and_verify(*schedule, pelm(), pipeline);
  if (!report) zarn::fuzz::finding("a compiled schedule does not lower: " + report.error().message());
  if (!report->ok()) zarn::fuzz::finding("a compiled schedule fails verification: " + report->verification.summary());
  return 0;
}
