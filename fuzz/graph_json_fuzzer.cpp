// Fuzzes the JSON graph reader through the whole compiler: any text the reader
// accepts and `compile` turns into a schedule must lower completely and pass
// the exchange verifier. Rejections are fine; a crash, a sanitizer report, a
// lowering error or a verifier mismatch on an accepted graph is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "zarn/exchange/topology.h"
#include "zarn/frontend/graph_json.h"
#include "zarn/graph/compile.h"
#include "zarn/lowering/pipeline.h"

namespace {

const zarn::exchange::Topology& pelm() {
  static const zarn::exchange::Topology topology = zarn::exchange::Topology::pelm();
  return topology;
}

/// A tile count from 1 to 32 that depends on the whole text, so that one input
/// keeps its count and the corpus covers many counts without a header that
/// would break the JSON seeds.
std::uint16_t tile_count_for(const std::string& text) {
  std::uint32_t hash = 2166136261U;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
  return static_cast<std::uint16_t>(1 + hash % 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto graph = zarn::parse_graph_json(text);
  if (!graph) {
    zarn::fuzz::check(!graph.error().detail().empty(), "a rejected graph carries no message");
    zarn::fuzz::note_refusal("the reader", graph.error().message());
    return 0;
  }
  zarn::CompilerOptions options;
  options.tile_count = tile_count_for(text);
  auto schedule = zarn::compile(*graph, options);
  if (!schedule) {
    zarn::fuzz::check(!schedule.error().message().empty(), "a failed compile carries no message");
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
