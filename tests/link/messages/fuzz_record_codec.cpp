// libFuzzer target: the straight-line record codecs against the table codec. The first input
// byte picks a message of the catalogue; the rest is decoded both ways, and a record that
// decodes is encoded both ways. For records without strings or nested records the rest is also
// taken as a raw record and encoded both ways. Any difference in status, bytes or record aborts.
// Built with -DTAVREL_FUZZ=ON and clang; not part of the default build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/messages/qrv_messages.h"

namespace {

bool plain_fields(const QrvMessageDescriptor* d) {
  for (std::uint64_t i = 0; i < d->field_count; ++i) {
    const std::uint8_t t = d->fields[i].type;
    if (t == QRV_TYPE_STRING || t == QRV_TYPE_BYTES || t == QRV_TYPE_MESSAGE) return false;
  }
  return true;
}

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Record>
void encode_both(const QrvMessageDescriptor* d, const Record& rec, size_t capacity) {
  std::vector<std::uint8_t> a(capacity + 1, 0xA5), b(capacity + 1, 0xA5);
  size_t na = 7, nb = 7;
  require(qrv_msg_encode(d, &rec, a.data(), capacity, &na) ==
          qrv_msg_encode_record(&rec, b.data(), capacity, &nb));
  require(na == nb && a == b);
}

template <class Record>
void check(const QrvMessageDescriptor* d, const std::uint8_t* data, size_t size) {
  Record a, b;
  std::memset(&a, 0x5A, sizeof a);
  std::memset(&b, 0x5A, sizeof b);
  const QrvCodecStatus sa = qrv_codec_decode(d, size ? data : nullptr, size, &a);
  const QrvCodecStatus sb = qrv_msg_decode_record(size ? data : nullptr, size, &b);
  require(sa == sb && std::memcmp(&a, &b, sizeof a) == 0);
  if (sa == QRV_CODEC_OK) {
    encode_both(d, a, 4096);
    encode_both(d, a, size);
    if (size != 0) encode_both(d, a, size - 1);
  }
  if (plain_fields(d) && size >= sizeof(Record)) {
    Record raw;
    std::memcpy(&raw, data, sizeof raw);
    encode_both(d, raw, 4096);
    encode_both(d, raw, data[size - 1]);
  }
}

using Check = void (*)(const QrvMessageDescriptor*, const std::uint8_t*, size_t);
struct Entry {
  const QrvMessageDescriptor* descriptor;
  Check check;
};

#define QRV_ENTRY(Name, snake, type, FIELDS, wi, wd, we) \
  {&qrv_msg_##snake##_descriptor, check<Name>},
const Entry entries[] = {QRV_CATALOGUE(QRV_ENTRY)};
#undef QRV_ENTRY

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Entry& e = entries[data[0] % (sizeof entries / sizeof entries[0])];
  e.check(e.descriptor, data + 1, size - 1);
  return 0;
}
