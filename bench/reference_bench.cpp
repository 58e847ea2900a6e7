// Cost of the encoder's host reference as the model widens, and of its matrix
// product against the row-column loop order it replaced (same bits, different
// memory walk), measured in the same run so the ratio is what matters.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "zarn/graph/encoder.h"

namespace {

// The row-column order: one output element at a time, striding down a column
// of `right` in the inner loop.
std::vector<float> row_column_matmul(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                                     std::size_t inner, std::size_t columns) {
  std::vector<float> out(rows * columns, 0.0F);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t col = 0; col < columns; ++col) {
      float sum = 0.0F;
      for (std::size_t k = 0; k < inner; ++k) sum = left[r * inner + k] * right[k * columns + col] + sum;
      out[r * columns + col] = sum;
    }
  }
  return out;
}

// Sequence 128 and 16 heads; the feed-forward layer is four times the width.
zarn::EncoderConfig config(benchmark::State& state) {
  const auto hidden = static_cast<std::size_t>(state.range(0));
  return zarn::EncoderConfig{128, hidden, 16, 4 * hidden};
}

std::vector<float> input_for(const zarn::EncoderConfig& c) {
  std::vector<float> input(c.sequence * c.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 19) / 16.0F - 0.5F;
  return input;
}

void BM_EncoderReference(benchmark::State& state) {
  const zarn::EncoderConfig c = config(state);
  const zarn::EncoderWeights weights = zarn::EncoderWeights::deterministic(c);
  const std::vector<float> input = input_for(c);
  for (auto _ : state) {
    auto output = zarn::encoder_reference(c, input, weights);
    if (!output) {
      state.SkipWithError(output.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(output);
  }
  state.counters["hidden"] = static_cast<double>(c.hidden);
}
BENCHMARK(BM_EncoderReference)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

// The feed-forward up-projection, the largest product of the layer
// (sequence x hidden times hidden x 4 hidden), in both loop orders.
template <bool kRowColumn>
void BM_FeedForwardProduct(benchmark::State& state) {
  const zarn::EncoderConfig c = config(state);
  const zarn::EncoderWeights weights = zarn::EncoderWeights::deterministic(c);
  const std::vector<float> input = input_for(c);
  for (auto _ : state) {
    auto product = kRowColumn ? row_column_matmul(input, weights.w1, c.sequence, c.hidden, c.feed_forward)
                              : zarn::reference::matmul(input, weights.w1, c.sequence, c.hidden, c.feed_forward);
    benchmark::DoNotOptimize(product);
  }
}
BENCHMARK_TEMPLATE(BM_FeedForwardProduct, false)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FeedForwardProduct, true)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
