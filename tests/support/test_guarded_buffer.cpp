// The guarded buffer faults one byte past its end, so the tests that use it catch an overrun
// without a sanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/guarded_buffer.h"

namespace {

using testsupport::GuardedBuffer;

TEST(GuardedBufferDeathTest, OneBytePastTheEndFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{4096}}) {
    GuardedBuffer buf(size, 0x11);
    volatile std::uint8_t* p = buf.data();
    EXPECT_DEATH(p[size] = 1, "") << size;
    EXPECT_DEATH((void)p[size], "") << size;
  }
}

TEST(GuardedBuffer, HoldsItsBytes) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 0, 5};
  GuardedBuffer buf(bytes);
  EXPECT_EQ(buf.size(), bytes.size());
  EXPECT_EQ(buf.bytes(), bytes);
  buf.data()[4] = 9;
  EXPECT_EQ(buf.bytes(5).back(), 9);
  EXPECT_EQ(GuardedBuffer(3, 0x7F).bytes(), (std::vector<std::uint8_t>{0x7F, 0x7F, 0x7F}));
}

}  // namespace
