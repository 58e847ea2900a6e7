// The encoder stack: N pre-norm transformer encoder layers built from the
// fused planners on one schedule, the first layer's resident placement
// recorded (and optimised) once and replayed by every layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/gemm/gemm_types.h"
#include "zarn/rowwise/row_shards.h"
#include "zarn/schedule/composition.h"
#include "zarn/schedule/schedule.h"
#include "zarn/support/error.h"

namespace zarn::model {

/// Element types of the stack: activations are always FP16; the projection
/// weights are FP16 or 8-bit floats expanded on the tile.
enum class EncoderElementType : std::uint8_t { F16 = 0, F16F8Weights = 1 };

/// Where the planner is. Reported, in order: "probe" (layer 0, while the first
/// layer is recorded on the probe copy), "optimise" (layer = `layers`), then
/// before each stage of each replayed layer its name (see
/// `EncoderLayerSummary::stages`), and "finish" (layer = `layers`).
struct EncoderStackProgress {
  /// The layer being built; `layers` for the stack-wide steps.
  std::size_t layer = 0;
  std::size_t layers = 0;
  /// The stage or step; points to a string that lives as long as the program.
  std::string_view stage;
};

/// The shape of the stack and how to plan it.
///
/// `hidden` and `feed_forward` are multiples of 64, `heads` divides `hidden`,
/// and `batch` × `sequence` rows are cut into the balanced row shards the
/// residual stream lives in.
struct EncoderStackConfig {
  std::size_t layers = 1;
  std::uint16_t batch = 1;
  std::uint16_t sequence = 128;
  std::uint16_t hidden = 768;
  std::uint16_t heads = 12;
  std::uint16_t feed_forward = 3072;
  EncoderElementType element_type = EncoderElementType::F16;
  std::uint16_t tile_count = 1472;
  /// Epsilon of both layer norms (the kernels' fixed point takes about
  /// 4.7e-10 up to just below 2^-10).
  float layer_norm_epsilon = 1e-5F;
  /// Run the repeated-placement optimisers on the recorded first layer before
  /// replaying it; false replays the decisions as first recorded.
  bool optimise = true;
  /// Called before every stage; may be empty. Never changes the result.
  std::function<void(const EncoderStackProgress&)> progress;
};

/// The dimensions of a named model with default batch, element type and tile
/// count: "bert-base" (12 layers, sequence 128, hidden 768, 12 heads,
/// feed-forward 3072) or "bert-large" (24 layers, sequence 384, hidden 1024,
/// 16 heads, feed-forward 4096).
///
/// Error (`Configuration`): "unknown encoder model '{}' (expected bert-base or bert-large)".
[[nodiscard]] Result<EncoderStackConfig> encoder_stack_preset(std::string_view name);

/// One stage of one layer: its name and the phases it appended.
struct EncoderStageRange {
  std::string name;
  PhaseRange phases;

  friend bool operator==(const EncoderStageRange&, const EncoderStageRange&) = default;
};

/// One layer of the stack as planned.
struct EncoderLayerSummary {
  /// Its phases, [first, last).
  PhaseRange phases;
  /// Each stage's phases in order; together they tile `phases`. The stages:
  /// "layer norm 1", "Q GEMM", "K GEMM", "V GEMM", "Q reblock", "K reblock",
  /// "V reblock", "attention", "attention gather", "output GEMM", "output
  /// reblock", "residual add 1", "layer norm 2", "up GEMM", "GeLU", "down
  /// GEMM", "down reblock", "residual add 2".
  std::vector<EncoderStageRange> stages;
  /// The rotation of each of its GEMMs in order (Q, K, V, output projection,
  /// up, down), then the owner tile of each layer norm's parameters.
  std::vector<std::uint16_t> rotations;
  /// The weight blocks of each GEMM in the same order, where they were placed.
  std::vector<std::vector<BlockPlacement>> weights;
  /// The tile holding each layer norm's parameters (first norm, second norm).
  std::vector<std::uint16_t> norm_owners;

  friend bool operator==(const EncoderLayerSummary&, const EncoderLayerSummary&) = default;
};

/// Wall times of the planning steps, in milliseconds.
struct EncoderStackTimes {
  /// Recording layer 0 into the probe copy and measuring its transient peaks.
  double probe_ms = 0;
  /// The repeated-placement optimisers (0 without `optimise`).
  double optimise_ms = 0;
  /// Replaying each layer on the real schedule, one entry per layer.
  std::vector<double> layer_ms;
  /// Recording the repeated region and the final checks.
  double finish_ms = 0;
};

/// A planned stack: the schedule and what describes it.
///
/// Invariants: `layers.size()` equals the configured layer count; every
/// layer's phase count is the same and `region` holds every layer's phases
/// as one instance; no storage but the resident input, weights and layer-norm
/// parameters is live at the end.
struct EncoderStack {
  Schedule schedule;
  std::vector<EncoderLayerSummary> layers;
  /// The layers as instances of one repeated region named "encoder layer".
  RepeatedRegion region;
  /// The input row shards (resident, balanced, shard i on tile i) and the
  /// last layer's output: the same shards, since every residual add writes
  /// into them in place.
  std::vector<rowwise::RowShardPlacement> input;
  std::vector<rowwise::RowShardPlacement> output;
  /// Per tile, the bytes of resident storage in the finished schedule, and
  /// the bytes the recorded placement projected for all layers (weights and
  /// parameters of every layer plus the input).
  std::vector<std::uint64_t> resident_bytes;
  std::vector<std::uint64_t> projected_resident_bytes;
  /// The template's rotation signature after optimisation: the rotations
  /// every replayed layer shifts by its instance.
  std::vector<std::uint16_t> rotation_signature;
  /// Per tile, the transient peak of the probe layer that replay keeps free.
  std::vector<std::uint64_t> transient_headroom;
  EncoderStackTimes times;
};

/// Plans the stack on an empty schedule of `config.tile_count` tiles.
///
/// The input is `batch` × `sequence` rows of `hidden` FP16 columns as
/// resident, balanced row shards; each layer is layer norm, Q, K and V
/// projections, attention gathered back to row shards, output projection,
/// residual add, layer norm, up GEMM, GeLU, down GEMM, residual add. Every
/// intermediate ends right after its last reader, so the transient memory of
/// a layer does not grow with the layer count.
///
/// Errors, each one message naming what failed:
/// - `Configuration` "encoder stack: {}" for a shape no layer can take: "needs
///   at least one layer"; "batch, sequence, hidden, heads and feed-forward
///   must be non-zero"; "hidden {} is not a multiple of 64"; "feed-forward {}
///   is not a multiple of 64"; "{} heads do not divide hidden {}"; "tile
///   count {} is outside 2..1472"; "{} x {} rows exceed 65535"; "{} rows are
///   fewer than the 12 a GEMM row shard needs"; "{} row shards need {} tiles,
///   only {} are available"; "no GEMM row block cuts {} rows for {} x {}".
/// - A planner's failure in stage S of layer i (on the probe for layer 0, or
///   on the schedule), with the planner's kind and text after
///   "layer {i} {S}: ", for example "SRAM allocation failed: layer 3 up GEMM:
///   ..."; the planner's text names the tile where one is involved. Failures
///   of the probe's own bookkeeping read "layer 0 probe: ..."; of a replayed
///   layer's, "layer {i} replay: ...".
/// - A model whose weights and parameters cannot fit beside the layer's
///   transient peak: `Memory` "optimise: repeated resident placement
///   overcommits tile {} by {} bytes", checked before any layer is replayed
///   against the projection of every layer's resident bytes (with or without
///   the optimiser); "optimise: encoder stack resident projection overflows"
///   when that projection exceeds 64 bits.
[[nodiscard]] Result<EncoderStack> plan_encoder_stack(const EncoderStackConfig& config);

}  // namespace zarn::model
