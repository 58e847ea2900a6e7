// Consistency of the exchange fabric's fixed values.
#include "zarn/exchange/constants.h"

namespace zarn::exchange {

static_assert(MAX_TRANSFER_WORDS * 4 == 16592, "one planned row pair moves 16592 bytes");
static_assert(EXCHANGE_WINDOW_BASE % 4 == 0 && EXCHANGE_WINDOW_BYTES % 4 == 0, "receive window is word aligned");

}  // namespace zarn::exchange
