// Seeded mutation fuzzing of the decoder over every message of the catalogue. Each input is
// decoded from a heap buffer of exactly its length, so AddressSanitizer reports any over-read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/messages/qrv_messages.h"
#include "tests/link/messages/record_tools.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void mutate(Bytes& b, std::mt19937& rng) {
  int steps = 1 + rng() % 4;
  for (int i = 0; i < steps; ++i) {
    size_t pos = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 7) {
      case 0:
        if (!b.empty()) b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[pos] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        b.insert(b.begin() + pos, static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + pos);
        break;
      case 4:
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      case 5: {  // repeat a slice (duplicate fields, nested lengths that now lie)
        if (b.empty()) break;
        size_t len = 1 + rng() % std::min<size_t>(b.size() - pos, 12);
        Bytes slice(b.begin() + pos, b.begin() + pos + len);
        b.insert(b.begin() + rng() % (b.size() + 1), slice.begin(), slice.end());
        break;
      }
      default:  // a byte that continues a varint or names a length
        if (!b.empty()) b[pos] = (rng() & 1) ? 0x80 : 0xFF;
        break;
    }
  }
}

TEST(CodecFuzz, MutatedInputsOfEveryMessage) {
  record_tools::Filler filler(0xC0DEC);
  std::mt19937& rng = filler.rng();
  size_t n = 0;
  const QrvMessageInfo* all = qrv_msg_catalogue(&n);
  size_t accepted = 0, total = 0;
  for (size_t m = 0; m < n; ++m) {
    const QrvMessageDescriptor* d = all[m].descriptor;
    SCOPED_TRACE(all[m].name);
    std::vector<std::uint64_t> seed_rec(all[m].record_size / 8 + 1);
    std::vector<std::uint64_t> out(all[m].record_size / 8 + 1), again(all[m].record_size / 8 + 1);
    for (int seed = 0; seed < 8; ++seed) {
      filler.fill(d, seed_rec.data(),
                  seed == 0 ? record_tools::Fill::Zero : record_tools::Fill::Random);
      QrvCodecStatus s;
      const Bytes base = record_tools::encode(d, seed_rec.data(), &s);
      ASSERT_EQ(s, QRV_CODEC_OK);
      for (int iter = 0; iter < 1000; ++iter) {
        Bytes input = base;
        mutate(input, rng);
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size()]);
        if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
        ++total;
        s = qrv_codec_decode(d, input.empty() ? nullptr : exact.get(), input.size(), out.data());
        ASSERT_GE(s, QRV_CODEC_OK);
        ASSERT_LE(s, QRV_CODEC_MISSING_REQUIRED);
        if (s != QRV_CODEC_OK) continue;
        ++accepted;
        // Whatever decodes is a valid record: it encodes again and decodes to itself.
        Bytes re = record_tools::encode(d, out.data(), &s);
        ASSERT_EQ(s, QRV_CODEC_OK);
        ASSERT_EQ(qrv_codec_decode(d, re.data(), re.size(), again.data()), QRV_CODEC_OK);
        std::string where;
        ASSERT_TRUE(record_tools::equal(d, out.data(), again.data(), &where)) << where;
      }
    }
  }
  RecordProperty("accepted", std::to_string(accepted) + "/" + std::to_string(total));
  // The mutations must reach both outcomes to be of any use.
  EXPECT_GT(accepted, total / 50);
  EXPECT_LT(accepted, total / 2);
}

}  // namespace
