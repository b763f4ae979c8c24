// The straight-line record codecs against the table codec, which is their oracle: for seeded
// random records and inputs of every message, both must give the same status, the same bytes
// (the whole output buffer, so nothing is written beyond the encoding or on a refusal) and the
// same record (every byte of it, including what a failed decode leaves behind).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "link/messages/qrv_messages.h"
#include "tests/link/messages/record_tools.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string to_hex(const Bytes& b) {
  std::string s;
  char byte[4];
  for (std::uint8_t v : b) {
    std::snprintf(byte, sizeof byte, "%02X ", v);
    s += byte;
  }
  return s;
}

// Turns a valid random record into one the encoder must refuse, now and then: a required field
// absent, a bool above 1. Floats get NaN and infinities, which travel like any other value.
void spoil(const QrvMessageDescriptor* d, std::uint8_t* rec, std::mt19937& rng) {
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    const QrvFieldDescriptor& f = d->fields[i];
    if (f.type == QRV_TYPE_FLOAT && rng() % 4 == 0) {
      const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), -0.0f};
      const std::uint64_t n = f.label == QRV_LABEL_FIXED_ARRAY ? f.array_length : 1;
      std::memcpy(rec + f.value_offset + 4 * (rng() % n), &odd[rng() % 4], 4);
    }
    if (rng() % 16 != 0) continue;
    if (f.type == QRV_TYPE_BOOL && f.label == QRV_LABEL_SINGLE) {
      rec[f.value_offset] = static_cast<std::uint8_t>(2 + rng() % 254);
    } else if (f.type != QRV_TYPE_MESSAGE) {
      rec[f.presence_offset] = 0;
    }
  }
}

// A field value the decoder must range-check: a random varint, sometimes not minimal, sometimes
// too long, written after a random tag of the message.
Bytes odd_field(const QrvMessageDescriptor* d, std::mt19937& rng) {
  Bytes b;
  const QrvFieldDescriptor& f = d->fields[rng() % d->field_count];
  const std::uint8_t wire = static_cast<std::uint8_t>(rng() % 6);
  std::uint64_t tag = (std::uint64_t{f.number} << 3) | wire;
  while (tag >= 0x80) {
    b.push_back(static_cast<std::uint8_t>(tag | 0x80));
    tag >>= 7;
  }
  b.push_back(static_cast<std::uint8_t>(tag));
  const int groups = 1 + static_cast<int>(rng() % 11);
  for (int g = 0; g < groups; ++g) {
    std::uint8_t v = static_cast<std::uint8_t>(rng() & 0x7F);
    b.push_back(static_cast<std::uint8_t>(g + 1 < groups ? v | 0x80 : v));
  }
  return b;
}

void mutate(Bytes& b, const QrvMessageDescriptor* d, std::mt19937& rng) {
  const size_t pos = b.empty() ? 0 : rng() % b.size();
  switch (rng() % 6) {
    case 0:
      if (!b.empty()) b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      if (!b.empty()) b[pos] = static_cast<std::uint8_t>(rng());
      break;
    case 2:
      b.resize(b.empty() ? 0 : rng() % b.size());
      break;
    case 3: {  // a field again, or out of order
      const Bytes extra = odd_field(d, rng);
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), extra.begin(),
               extra.end());
      break;
    }
    case 4:
      if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos));
      break;
    default:
      break;  // unchanged
  }
}

template <class Record>
void check_encode(const QrvMessageDescriptor* d, const Record& rec, size_t capacity, bool null_out,
                  const char* name) {
  // Exact-length heap buffers, so that AddressSanitizer sees any write past the capacity.
  std::unique_ptr<std::uint8_t[]> a(new std::uint8_t[capacity + 1]);
  std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[capacity + 1]);
  std::memset(a.get(), 0xA5, capacity + 1);
  std::memset(b.get(), 0xA5, capacity + 1);
  size_t size_a = 12345, size_b = 12345;
  const QrvCodecStatus sa =
      qrv_msg_encode(d, &rec, a.get(), capacity, null_out ? nullptr : &size_a);
  const QrvCodecStatus sb =
      qrv_msg_encode_record(&rec, b.get(), capacity, null_out ? nullptr : &size_b);
  ASSERT_EQ(sb, sa) << name << " capacity " << capacity;
  ASSERT_EQ(size_b, size_a) << name;
  ASSERT_EQ(0, std::memcmp(a.get(), b.get(), capacity + 1)) << name << " capacity " << capacity;
}

template <class Record>
void check_decode(const QrvMessageDescriptor* d, const Bytes& input, const char* name) {
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size() + 1]);
  if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
  const std::uint8_t* data = input.empty() ? nullptr : exact.get();
  Record a, b;
  std::memset(&a, 0x5A, sizeof a);
  std::memset(&b, 0x5A, sizeof b);
  const QrvCodecStatus sa = qrv_codec_decode(d, data, input.size(), &a);
  const QrvCodecStatus sb = qrv_msg_decode_record(data, input.size(), &b);
  ASSERT_EQ(sb, sa) << name << " input " << to_hex(input);
  ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a)) << name << " input " << to_hex(input);
}

template <class Record>
void check_message(const QrvMessageDescriptor* d, const char* name, std::uint32_t seed,
                   int* refused) {
  record_tools::Filler filler(seed);
  std::mt19937& rng = filler.rng();
  for (int round = 0; round < 300; ++round) {
    Record rec;
    const auto mode = round == 0   ? record_tools::Fill::Zero
                      : round == 1 ? record_tools::Fill::Required
                      : round == 2 ? record_tools::Fill::Max
                                   : record_tools::Fill::Random;
    filler.fill(d, &rec, mode);
    if (round > 2 && rng() % 2 == 0) spoil(d, reinterpret_cast<std::uint8_t*>(&rec), rng);

    Bytes wire(4096);
    size_t size = 0;
    const QrvCodecStatus s = qrv_msg_encode(d, &rec, wire.data(), wire.size(), &size);
    wire.resize(s == QRV_CODEC_OK ? size : 0);
    if (s != QRV_CODEC_OK) ++*refused;
    // Room to spare, exactly enough, one byte short, none at all, and no size output.
    for (size_t capacity : {size + 7, size, size - (size != 0), size_t{0}}) {
      check_encode(d, rec, capacity, false, name);
    }
    check_encode(d, rec, size, true, name);

    check_decode<Record>(d, wire, name);
    for (int k = 0; k < 8; ++k) {
      Bytes input = wire;
      mutate(input, d, rng);
      check_decode<Record>(d, input, name);
    }
  }
}

TEST(RecordCodec, MatchesTheTableCodecForEveryMessage) {
  std::uint32_t seed = 21;
  int refused = 0;
#define QRV_CHECK(Name, snake, type, FIELDS, wi, wd, we) \
  check_message<Name>(&qrv_msg_##snake##_descriptor, #Name, seed++, &refused);
  QRV_CATALOGUE(QRV_CHECK)
#undef QRV_CHECK
  EXPECT_GT(refused, 0);  // the refusals were exercised
}

// Null arguments are refused as the table codec refuses them.
TEST(RecordCodec, NullArguments) {
  QrvJointMitCommand c;
  qrv_msg_joint_mit_command_init(&c);
  std::uint8_t buf[8];
  size_t size = 0;
  EXPECT_EQ(qrv_msg_encode_record(static_cast<const QrvJointMitCommand*>(nullptr), buf, sizeof buf,
                                  &size),
            QRV_CODEC_INVALID);
  QrvArmState s;
  EXPECT_EQ(qrv_msg_decode_record(buf, 0, static_cast<QrvArmState*>(nullptr)), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_msg_decode_record(nullptr, 3, &s), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_msg_decode_record(nullptr, 0, &s), QRV_CODEC_MISSING_REQUIRED);
}

}  // namespace
