// The encoder stack planner.
#include "zarn/model/encoder_stack.h"

#include <fmt/format.h>

namespace zarn::model {

Result<EncoderStackConfig> encoder_stack_preset(std::string_view name) {
  EncoderStackConfig config;
  if (name == "bert-base") {
    config.layers = 12;
    config.sequence = 128;
    config.hidden = 768;
    config.heads = 12;
    config.feed_forward = 3072;
    return config;
  }
  if (name == "bert-large") {
    config.layers = 24;
    config.sequence = 384;
    config.hidden = 1024;
    config.heads = 16;
    config.feed_forward = 4096;
    return config;
  }
  return configuration_error(fmt::format("unknown encoder model '{}' (expected bert-base or bert-large)", name));
}

Result<EncoderStack> plan_encoder_stack(const EncoderStackConfig& /*config*/) {
  return configuration_error("encoder stack: not implemented yet");
}

}  // namespace zarn::model
