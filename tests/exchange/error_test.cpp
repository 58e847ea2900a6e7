// The exchange library's public error type and constants.
#include "zarn/exchange/error.h"

#include <gtest/gtest.h>

#include "zarn/exchange/constants.h"

namespace zarn::exchange {
namespace {

TEST(Exchange, CountErrorNamesTheTransferLimit) {
  EXPECT_EQ(ExchangeError::count(MAX_TRANSFER_WORDS + 1).message(), "exchange count 4149 is outside 1..=4148");
}

}  // namespace
}  // namespace zarn::exchange
