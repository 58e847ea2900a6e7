// Consistency of the exchange fabric's fixed values.
#include "zarn/exchange/constants.h"

namespace zarn::exchange {

static_assert(kMaxTransferBytes == 16592, "one planned row pair moves 16592 bytes");
static_assert(kExchangeWindowEnd == 0x58000, "the receive window ends at 0x58000");
static_assert(EXCHANGE_WINDOW_BASE % 4 == 0 && EXCHANGE_WINDOW_BYTES % 4 == 0, "receive window is word aligned");

}  // namespace zarn::exchange
