/*
 * Checks the message catalogue and its codec entry points: the catalogue's entries and type
 * numbers, encoded sizes per fill mode, golden wire bytes, the generated per-message wrappers, and
 * properties that must hold for every message (round trip, field order, unknown fields,
 * duplicates, truncation). Records live in zeroed word storage sized from each entry's record_size
 * and are filled by record_tools::Filler, whose Zero, Required, Max and Random modes set the
 * expected outcomes. Inputs are mostly decoded from an Exact copy so AddressSanitizer sees any
 * read past the input, and that copy must stay alive while decoded string views are read.
 */
#include "link/messages/qrv_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/link/messages/record_tools.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using record_tools::Fill;

using record_tools::hex;

// Zeroed storage aligned for any record of the catalogue.
struct Storage {
  // Rounds up to whole 64-bit words and adds one spare word; for record_size 13 that is (13 + 7) /
  // 8 + 1 = 3 words, 24 bytes. The uint64_t elements give the alignment.
  explicit Storage(size_t bytes) : words((bytes + 7) / 8 + 1, 0) {}
  void* get() { return words.data(); }
  std::vector<std::uint64_t> words;
};

// Keeps catalogue order, which the size table below depends on row by row.
std::vector<const QrvMessageInfo*> catalogue() {
  size_t n = 0;
  const QrvMessageInfo* all = qrv_msg_catalogue(&n);
  std::vector<const QrvMessageInfo*> out;
  for (size_t i = 0; i < n; ++i) out.push_back(&all[i]);
  return out;
}

// A heap copy of exactly the input's length, so that ASan catches any read past it. Decoded
// views point into it, so it must outlive the record.
struct Exact {
  // For an empty input the allocation has zero length and is never read, because decode passes
  // nullptr with size 0 instead.
  explicit Exact(const Bytes& in) : size(in.size()), data(new std::uint8_t[in.size()]) {
    if (size != 0) std::memcpy(data.get(), in.data(), size);
  }
  // Views in the decoded record point into data, so this object must outlive every read of them.
  QrvCodecStatus decode(const QrvMessageDescriptor* d, void* record) const {
    return qrv_codec_decode(d, size != 0 ? data.get() : nullptr, size, record);
  }
  size_t size;
  std::unique_ptr<std::uint8_t[]> data;
};

// The Exact temporary is destroyed when this returns, so string views left in the record dangle;
// callers check only the status or fields that are not views.
QrvCodecStatus decode_exact(const QrvMessageDescriptor* d, const Bytes& in, void* record) {
  return Exact(in).decode(d, record);
}

TEST(Catalogue, EntriesAndTypeNumbers) {
  auto all = catalogue();
  // 54 entries in all: 48 with a type number and the 6 untyped ones counted below.
  ASSERT_EQ(all.size(), 54u);
  std::map<std::uint16_t, const QrvMessageInfo*> by_type;
  int untyped = 0;
  for (const QrvMessageInfo* m : all) {
    // Untyped entries all have type 0, and a lookup by 0 must find none of them.
    if (m->type == 0) {
      ++untyped;
      EXPECT_EQ(qrv_msg_find(0), nullptr);
      continue;
    }
    // emplace returns false when a second entry has the same type, which would make qrv_msg_find
    // ambiguous.
    EXPECT_TRUE(by_type.emplace(m->type, m).second) << "type used twice: " << m->type;
    EXPECT_EQ(qrv_msg_find(m->type), m);
  }
  EXPECT_EQ(untyped, 6);  // three nested records and three spare descriptions
  // Every request has its response at type + 1, and each carries call_id first.
  int pairs = 0;
  // by_type is ordered, so requests are visited by ascending type, and each response is looked up
  // at type + 1, e.g. 0x6209 pairs with 0x620A.
  for (auto& [type, m] : by_type) {
    // A request lies in the 0x61xx or 0x62xx block or is exactly 0x6303, and must also have
    // Request in its name; responses in those blocks fail the name test and are skipped.
    bool request = ((type & 0xFF00) == 0x6100 || (type & 0xFF00) == 0x6200 || type == 0x6303) &&
                   std::string(m->name).find("Request") != std::string::npos;
    if (!request) continue;
    ++pairs;
    auto resp = by_type.find(type + 1);
    ASSERT_NE(resp, by_type.end()) << m->name;
    EXPECT_NE(std::string(resp->second->name).find("Response"), std::string::npos) << m->name;
    // A request's field at index 0 must be the required uint32 numbered 1, and a response's field
    // at index 1 the required enum numbered 2.
    const QrvFieldDescriptor& call = m->descriptor->fields[0];
    EXPECT_TRUE(call.number == 1 && call.type == QRV_TYPE_UINT32 && call.required) << m->name;
    const QrvFieldDescriptor& status = resp->second->descriptor->fields[1];
    EXPECT_TRUE(status.number == 2 && status.type == QRV_TYPE_ENUM && status.required) << m->name;
  }
  EXPECT_EQ(pairs, 19);
  // 0x6003 lies between the typed 0x6002 and 0x6004 but has no entry, so the lookup must return
  // null.
  EXPECT_EQ(qrv_msg_find(0x6003), nullptr);
  // The traits template has to agree with both the catalogue's type number and the exported
  // descriptor.
  EXPECT_EQ(QrvMessageTraits<QrvArmState>::type, 0x6001);
  EXPECT_EQ(QrvMessageTraits<QrvArmState>::descriptor(), &qrv_msg_arm_state_descriptor);
}

// Every message with its type number and three encoded sizes: every field present with value 0
// (strings empty), only the required fields present with value 0, and every field present with
// the value of the longest encoding (strings at their maximum length). The last column is the
// size the session reserves for a request's canonical form.
TEST(Catalogue, TypeNumbersAndEncodedSizes) {
  struct Row {
    const char* name;
    std::uint16_t type;
    size_t all_zero, required_only, largest;
  };
  const Row rows[] = {
      {"QrvVersion", 0x0000, 6, 6, 18},
      {"QrvDeviceInfo", 0x0000, 33, 24, 154},
      {"QrvDeviceSettings", 0x0000, 203, 203, 203},
      {"QrvArmState", 0x6001, 229, 229, 233},
      {"QrvStream6002", 0x6002, 127, 127, 128},
      {"QrvDiagnostics", 0x6004, 60, 60, 67},
      {"QrvJointMitCommand", 0x6301, 160, 160, 160},
      {"QrvGripperMitCommand", 0x6305, 55, 55, 55},
      {"QrvJointPositionVelocityCommand", 0x6306, 77, 77, 78},
      {"QrvJointVelocityCommand", 0x6307, 51, 51, 52},
      {"QrvJointPvtCommand", 0x6308, 103, 103, 104},
      {"QrvCartesianPoseCommand", 0x6309, 148, 148, 148},
      {"QrvCartesianVelocityCommand", 0x630A, 108, 108, 108},
      {"QrvRequest6107", 0x6107, 4, 4, 9},
      {"QrvResponse6108", 0x6108, 4, 4, 12},
      {"QrvClearErrorRequest", 0x6109, 4, 4, 9},
      {"QrvClearErrorResponse", 0x610A, 4, 4, 12},
      {"QrvHomeRequest", 0x6201, 2, 2, 6},
      {"QrvHomeResponse", 0x6202, 4, 4, 12},
      {"QrvClearFaultsRequest", 0x6205, 2, 2, 6},
      {"QrvClearFaultsResponse", 0x6206, 4, 4, 12},
      {"QrvAcquireControlLeaseRequest", 0x6209, 16, 7, 20},
      {"QrvAcquireControlLeaseResponse", 0x620A, 18, 4, 26},
      {"QrvReleaseControlLeaseRequest", 0x620B, 11, 11, 15},
      {"QrvReleaseControlLeaseResponse", 0x620C, 4, 4, 12},
      {"QrvRequest6213", 0x6213, 2, 2, 6},
      {"QrvResponse6214", 0x6214, 133, 4, 143},
      {"QrvGetDeviceInfoRequest", 0x6215, 2, 2, 6},
      {"QrvGetDeviceInfoResponse", 0x6216, 39, 4, 169},
      {"QrvSetCustomNameRequest", 0x6217, 4, 4, 39},
      {"QrvSetCustomNameResponse", 0x6218, 4, 4, 12},
      {"QrvSetArmControlModeRequest", 0x6219, 4, 4, 12},
      {"QrvSetArmControlModeResponse", 0x621A, 4, 4, 12},
      {"QrvSetGripperControlModeRequest", 0x621B, 4, 4, 12},
      {"QrvSetGripperControlModeResponse", 0x621C, 4, 4, 12},
      {"QrvReadMotorRegisterRequest", 0x621D, 6, 6, 12},
      {"QrvReadMotorRegisterResponse", 0x621E, 13, 4, 23},
      {"QrvWriteMotorRegisterRequest", 0x621F, 11, 11, 17},
      {"QrvWriteMotorRegisterResponse", 0x6220, 4, 4, 12},
      {"QrvStoreParametersRequest", 0x6221, 4, 4, 9},
      {"QrvStoreParametersResponse", 0x6222, 4, 4, 12},
      {"QrvSetZeroPointRequest", 0x6223, 4, 4, 9},
      {"QrvSetZeroPointResponse", 0x6224, 4, 4, 12},
      {"QrvSetArmModeRequest", 0x6225, 4, 4, 12},
      {"QrvSetArmModeResponse", 0x6226, 4, 4, 12},
      {"QrvGetDeviceSettingsRequest", 0x6228, 2, 2, 6},
      {"QrvGetDeviceSettingsResponse", 0x6229, 210, 4, 218},
      {"QrvSetDeviceSettingsRequest", 0x622A, 208, 208, 212},
      {"QrvSetDeviceSettingsResponse", 0x622B, 210, 4, 218},
      {"QrvRequest6303", 0x6303, 2, 2, 6},
      {"QrvResponse6304", 0x6304, 4, 4, 12},
      {"QrvSpareRecord1", 0x0000, 33, 33, 33},
      {"QrvSpareRecord2", 0x0000, 28, 28, 28},
      {"QrvSpareRecord3", 0x0000, 38, 38, 38},
  };
  auto all = catalogue();
  // Rows are matched to entries by position, so the table must list messages in catalogue order;
  // ASSERT_STREQ stops at the first mismatch.
  ASSERT_EQ(all.size(), std::size(rows));
  record_tools::Filler filler;
  for (size_t i = 0; i < all.size(); ++i) {
    const QrvMessageInfo* m = all[i];
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    ASSERT_STREQ(m->name, row.name);
    EXPECT_EQ(m->type, row.type);
    const struct {
      Fill mode;
      size_t expected;
    } sizes[] = {
        {Fill::Zero, row.all_zero}, {Fill::Required, row.required_only}, {Fill::Max, row.largest}};
    for (const auto& c : sizes) {
      // Fresh zeroed storage for each mode, so presence flags set by one fill cannot change the
      // size computed for the next.
      Storage rec(m->record_size);
      filler.fill(m->descriptor, rec.get(), c.mode);
      size_t size = 0;
      // Only the size is computed here; the round-trip test below checks that the encoder writes
      // exactly that many bytes.
      ASSERT_EQ(qrv_codec_encoded_size(m->descriptor, rec.get(), &size), QRV_CODEC_OK);
      EXPECT_EQ(size, c.expected) << "fill mode " << static_cast<int>(c.mode);
    }
  }
}

TEST(CatalogueGolden, JointVelocityCommand) {
  QrvJointVelocityCommand c;
  qrv_msg_joint_velocity_command_init(&c);
  // Every field is marked present but only joint_mask and command_seq get values, so the rest
  // encode as zeros; the sender tests send this same 51-byte encoding.
  c.has_dq = c.has_joint_mask = c.has_command_seq = c.has_host_timestamp_us = c.has_lease_id = 1;
  c.joint_mask = 0x3F;
  c.command_seq = 1;
  std::uint8_t buf[64];
  size_t size = 0;
  ASSERT_EQ(qrv_msg_joint_velocity_command_encode(&c, buf, sizeof buf, &size), QRV_CODEC_OK);
  EXPECT_EQ(Bytes(buf, buf + size), hex("0A 18 00 x23 10 3F 1D 00 00 00 01 21 00 x7 29 00 x7"));
  EXPECT_EQ(size, 51u);
}

TEST(CatalogueGolden, ResponsesAndRequests) {
  QrvSetArmModeResponse r;
  // Each decode overwrites r, so the same record serves both inputs.
  ASSERT_EQ(qrv_msg_set_arm_mode_response_decode(hex("08 05 10 00").data(), 4, &r), QRV_CODEC_OK);
  EXPECT_EQ(r.call_id, 5u);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(qrv_msg_set_arm_mode_response_decode(hex("08 05 10 01").data(), 4, &r), QRV_CODEC_OK);
  EXPECT_EQ(r.status, -1);
  // The server role encodes responses through the public descriptor.
  std::uint8_t buf[16];
  size_t size = 0;
  // The generic entry point, given the public descriptor, must reproduce the decoded bytes
  // exactly.
  ASSERT_EQ(qrv_msg_encode(&qrv_msg_set_arm_mode_response_descriptor, &r, buf, sizeof buf, &size),
            QRV_CODEC_OK);
  EXPECT_EQ(Bytes(buf, buf + size), hex("08 05 10 01"));

  QrvAcquireControlLeaseRequest a;
  qrv_msg_acquire_control_lease_request_init(&a);
  a.has_call_id = a.has_lease_duration_ms = 1;
  a.call_id = 1;
  a.lease_duration_ms = 2000;
  // buf and size are reused from the response above; size is overwritten because the call
  // succeeds.
  ASSERT_EQ(qrv_msg_acquire_control_lease_request_encode(&a, buf, sizeof buf, &size), QRV_CODEC_OK);
  EXPECT_EQ(Bytes(buf, buf + size), hex("08 01 15 00 00 07 D0"));

  QrvGetDeviceInfoResponse info;
  ASSERT_EQ(qrv_msg_get_device_info_response_decode(hex("08 01 10 00").data(), 4, &info),
            QRV_CODEC_OK);
  // A response that carries only its first two fields leaves the optional nested device info
  // absent.
  EXPECT_EQ(info.has_device_info, 0) << "no information came";
}

TEST(CatalogueGolden, ArmStateWithoutHostTimestamp) {
  record_tools::Filler filler;
  QrvArmState s;
  // Zero fill marks every field present, including the trailing 64-bit field that is cut off
  // below.
  filler.fill(&qrv_msg_arm_state_descriptor, &s, Fill::Zero);
  QrvCodecStatus st;
  Bytes wire = record_tools::encode(&qrv_msg_arm_state_descriptor, &s, &st);
  ASSERT_EQ(st, QRV_CODEC_OK);
  ASSERT_EQ(wire[wire.size() - 9], 0x71);  // field 14, 64-bit, comes last
  EXPECT_EQ(qrv_msg_arm_state_decode(wire.data(), wire.size(), &s), QRV_CODEC_OK);
  // Dropping the last 9 bytes removes the one-byte tag and its 8-byte value and leaves whole
  // fields only, so the result is MISSING_REQUIRED rather than MALFORMED.
  const Bytes cut(wire.begin(), wire.end() - 9);
  EXPECT_EQ(decode_exact(&qrv_msg_arm_state_descriptor, cut, &s), QRV_CODEC_MISSING_REQUIRED);
}

TEST(CatalogueGolden, DeviceInfoNamesAndCapabilities) {
  // Builds a device info input whose board name has board_len bytes (one byte then board_len - 1
  // repeats) and optionally the capabilities field; the length prefix is two hex digits, so
  // board_len must stay below 256.
  auto info = [](int board_len, bool caps) {
    char len[4];
    std::snprintf(len, sizeof len, "%02X", board_len);
    std::string w = "0A 06 08 01 10 02 18 03 12 06 08 04 10 05 18 06 1A " + std::string(len) +
                    " 41 x" + std::to_string(board_len - 1) + " 22 00 28 04 32 03 53 4E 31";
    if (caps) w += " 39 00 00 00 00 00 00 00 7F";
    return hex(w);
  };
  QrvDeviceInfo d;
  // A 32-byte board name is refused as INVALID while 31 bytes decodes, so 31 is the longest name
  // accepted.
  EXPECT_EQ(decode_exact(&qrv_msg_device_info_descriptor, info(32, true), &d), QRV_CODEC_INVALID);
  // Kept in a named Exact because serial_number.data below points into its buffer.
  Exact named(info(31, false));
  ASSERT_EQ(named.decode(&qrv_msg_device_info_descriptor, &d), QRV_CODEC_OK);
  EXPECT_EQ(d.has_capabilities, 0);
  EXPECT_EQ(d.board_name.length, 31u);
  EXPECT_EQ(d.fw_type, 2);
  EXPECT_EQ(d.fw_version.patch, 6u);
  ASSERT_EQ(d.serial_number.length, 3u);
  EXPECT_EQ(std::memcmp(d.serial_number.data, "SN1", 3), 0);
  // Decoding into the same d sets has_capabilities again, showing the absent case above did not
  // stick.
  ASSERT_EQ(decode_exact(&qrv_msg_device_info_descriptor, info(1, true), &d), QRV_CODEC_OK);
  EXPECT_EQ(d.has_capabilities, 1);
  EXPECT_EQ(d.capabilities, 0x7Fu);
  // A nested version without patch fails the whole record.
  EXPECT_EQ(qrv_msg_device_info_descriptor.fields[0].message, &qrv_msg_version_descriptor);
  // The nested version here has two fields instead of three, and its MISSING_REQUIRED is reported
  // by the outer decode.
  Bytes no_patch = hex("0A 04 08 01 10 02 12 06 08 04 10 05 18 06 1A 00 22 00 28 00 32 00");
  EXPECT_EQ(decode_exact(&qrv_msg_device_info_descriptor, no_patch, &d),
            QRV_CODEC_MISSING_REQUIRED);
}

TEST(CatalogueWrappers, EncodeRulesAndAbsentCommandFields) {
  QrvJointMitCommand c;
  // A freshly initialised record has no field present, so the first encode fails on a required
  // field.
  qrv_msg_joint_mit_command_init(&c);
  std::uint8_t buf[200];
  // 12345 is a sentinel: every failed call below must leave it as it is.
  size_t size = 12345;
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(&c, buf, sizeof buf, &size),
            QRV_CODEC_MISSING_REQUIRED);
  record_tools::Filler filler;
  filler.fill(&qrv_msg_joint_mit_command_descriptor, &c, Fill::Zero);
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(&c, buf, sizeof buf, nullptr), QRV_CODEC_INVALID);
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(&c, nullptr, sizeof buf, &size), QRV_CODEC_INVALID);
  // Zero fill encodes to exactly 160 bytes, so 159 is one short and 160 succeeds.
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(&c, buf, 159, &size), QRV_CODEC_NO_SPACE);
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(nullptr, buf, sizeof buf, &size), QRV_CODEC_INVALID);
  EXPECT_EQ(size, 12345u) << "out size is written only on success";
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(&c, buf, 160, &size), QRV_CODEC_OK);
  EXPECT_EQ(size, 160u);
  c.firmware_gravity = 2;
  // The encoder checks values, not only presence: firmware_gravity set to 2 makes an otherwise
  // complete record INVALID.
  EXPECT_EQ(qrv_msg_joint_mit_command_encode(&c, buf, sizeof buf, &size), QRV_CODEC_INVALID);
  // Called only to show that init with null returns.
  qrv_msg_joint_mit_command_init(nullptr);

  // Every realtime command refuses a record with nothing present.
  size_t n = 0;
  const QrvMessageInfo* all = qrv_msg_catalogue(&n);
  int commands = 0;
  for (size_t i = 0; i < n; ++i) {
    // Realtime commands are the 0x63xx block without the request and response pair 0x6303 and
    // 0x6304, which leaves 7 types.
    if ((all[i].type & 0xFF00) != 0x6300 || all[i].type == 0x6303 || all[i].type == 0x6304)
      continue;
    ++commands;
    Storage rec(all[i].record_size);
    // qrv_codec_init leaves every field absent, so each command must report a missing required
    // field.
    qrv_codec_init(all[i].descriptor, rec.get());
    EXPECT_EQ(qrv_msg_encode(all[i].descriptor, rec.get(), buf, sizeof buf, &size),
              QRV_CODEC_MISSING_REQUIRED)
        << all[i].name;
  }
  EXPECT_EQ(commands, 7);
}

// Unknown fields of every wire type, numbered above anything the catalogue uses.
const char* const kUnknown[] = {"C8 3E 05", "C9 3E 01 02 03 04 05 06 07 08", "CA 3E 03 AA BB CC",
                                "CD 3E 01 02 03 04", "D0 3E FF FF FF FF FF FF FF FF FF 01"};

TEST(CatalogueProperties, RoundTripPermutationAndUnknownFields) {
  // The fixed seed makes the filled records and the shuffle below repeat from run to run.
  record_tools::Filler filler(20251215);
  std::mt19937& rng = filler.rng();
  for (const QrvMessageInfo* m : catalogue()) {
    SCOPED_TRACE(m->name);
    for (int iter = 0; iter < 40; ++iter) {
      Storage rec(m->record_size), back(m->record_size);
      // The first iteration uses Max fill, so strings at their longest length and the widest
      // varints are covered at least once.
      filler.fill(m->descriptor, rec.get(), iter == 0 ? Fill::Max : Fill::Random);
      QrvCodecStatus s;
      Bytes wire = record_tools::encode(m->descriptor, rec.get(), &s);
      ASSERT_EQ(s, QRV_CODEC_OK) << "encoded size equals the bytes written";
      std::string where;
      Exact exact(wire);
      ASSERT_EQ(exact.decode(m->descriptor, back.get()), QRV_CODEC_OK);
      ASSERT_TRUE(record_tools::equal(m->descriptor, rec.get(), back.get(), &where)) << where;

      // field_chunks splits the encoding into one byte run per present field; joining them must
      // rebuild the wire exactly, which is what lets them be shuffled as whole fields.
      auto chunks = record_tools::field_chunks(m->descriptor, rec.get());
      Bytes joined;
      for (auto& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
      ASSERT_EQ(joined, wire);

      // Decoding must not depend on field order and must skip unknown fields; after chunk k the
      // unknown field kUnknown[(iter + k) % 5] is added, so every wire type is met.
      std::shuffle(chunks.begin(), chunks.end(), rng);
      Bytes permuted;
      for (size_t k = 0; k < chunks.size(); ++k) {
        permuted.insert(permuted.end(), chunks[k].begin(), chunks[k].end());
        Bytes u = hex(kUnknown[(iter + k) % std::size(kUnknown)]);  // every wire type in turn
        permuted.insert(permuted.end(), u.begin(), u.end());
      }
      Exact shuffled(permuted);
      ASSERT_EQ(shuffled.decode(m->descriptor, back.get()), QRV_CODEC_OK);
      ASSERT_TRUE(record_tools::equal(m->descriptor, rec.get(), back.get(), &where)) << where;

      // Decoded strings are views into the decoded buffer itself.
      ASSERT_EQ(qrv_codec_decode(m->descriptor, wire.data(), wire.size(), back.get()),
                QRV_CODEC_OK);
      // This decode read wire itself rather than an Exact copy, so each present string's view must
      // fall inside wire's address range.
      for (std::uint64_t i = 0; i < m->descriptor->field_count; ++i) {
        const QrvFieldDescriptor& f = m->descriptor->fields[i];
        const std::uint8_t* base = static_cast<const std::uint8_t*>(back.get());
        // presence_offset is a byte flag; absent strings are skipped since their view holds
        // nothing to check.
        if (f.type != QRV_TYPE_STRING || !base[f.presence_offset]) continue;
        QrvView v;
        std::memcpy(&v, base + f.value_offset, sizeof v);
        EXPECT_TRUE(v.data >= wire.data() && v.data + v.length <= wire.data() + wire.size());
      }
    }
  }
}

TEST(CatalogueProperties, DuplicatedFieldIsRefused) {
  record_tools::Filler filler(7);
  for (const QrvMessageInfo* m : catalogue()) {
    Storage rec(m->record_size), back(m->record_size);
    // Zero fill makes every field present, so chunks has one run per field and chunks.back()
    // exists.
    filler.fill(m->descriptor, rec.get(), Fill::Zero);
    auto chunks = record_tools::field_chunks(m->descriptor, rec.get());
    Bytes wire;
    for (auto& c : chunks) wire.insert(wire.end(), c.begin(), c.end());
    // Repeating the last field's bytes must be refused as DUPLICATE rather than either copy being
    // kept.
    wire.insert(wire.end(), chunks.back().begin(), chunks.back().end());
    EXPECT_EQ(decode_exact(m->descriptor, wire, back.get()), QRV_CODEC_DUPLICATE) << m->name;
  }
}

// A cut inside a field is malformed; a cut between fields leaves later fields absent, which fails
// only when one of them is required.
TEST(CatalogueProperties, EveryTruncationIsRefused) {
  record_tools::Filler filler;
  for (const QrvMessageInfo* m : catalogue()) {
    SCOPED_TRACE(m->name);
    // Both modes mark every field present, so chunk k belongs to field k, which the required_left
    // scan relies on.
    for (Fill mode : {Fill::Zero, Fill::Max}) {
      Storage rec(m->record_size), back(m->record_size);
      filler.fill(m->descriptor, rec.get(), mode);
      const auto chunks = record_tools::field_chunks(m->descriptor, rec.get());
      Bytes wire;
      std::map<size_t, QrvCodecStatus> at_boundary;  // prefix length -> status
      // Each chunk start is a field boundary where the prefix is a whole record lacking fields k
      // onward; e.g. with only field 0 required, length 0 expects MISSING_REQUIRED and every later
      // boundary OK.
      for (size_t k = 0; k < chunks.size(); ++k) {
        bool required_left = false;
        for (size_t j = k; j < chunks.size(); ++j)
          required_left |= m->descriptor->fields[j].required != 0;
        at_boundary[wire.size()] = required_left ? QRV_CODEC_MISSING_REQUIRED : QRV_CODEC_OK;
        wire.insert(wire.end(), chunks[k].begin(), chunks[k].end());
      }
      // Every prefix shorter than the full wire is tried; a length that is not a boundary cuts a
      // field and must be MALFORMED.
      for (size_t len = 0; len < wire.size(); ++len) {
        auto it = at_boundary.find(len);
        const QrvCodecStatus expected = it != at_boundary.end() ? it->second : QRV_CODEC_MALFORMED;
        const Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(len));
        ASSERT_EQ(decode_exact(m->descriptor, cut, back.get()), expected) << "cut at " << len;
      }
    }
  }
}

}  // namespace
