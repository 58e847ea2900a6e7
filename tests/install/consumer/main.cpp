// An outside project: finds the installed zarn package and compiles the encoder.
#include <zarn/zarn.h>

#include <cstdio>

int main() {
  auto graph = zarn::encoder_graph(zarn::EncoderConfig{});
  if (!graph) return 1;
  auto schedule = zarn::compile(*graph, zarn::CompilerOptions{});
  if (!schedule) return 1;
  std::printf("%zu phases\n", schedule->phases.size());
  return schedule->phases.size() == 17 ? 0 : 1;
}
