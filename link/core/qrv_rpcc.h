// RPC client call table: tracks each call the client role started, from its call id to the taken
// result. Pairs a call with the link send that carries its request, with its response (copied
// into the call's own slot so the link's receive buffer can be released at once) and with its
// time-out. Flat functions over caller storage; no allocation, no lock, no clock: times are
// unsigned 32-bit milliseconds from the caller, and elapsed times are taken modulo 2^32.
// One thread at a time per table.
#pragma once

#include <cstddef>
#include <cstdint>

struct QrvLinkEvent;

// Codes of both call tables (client and server), returned as negative values.
enum QrvRpcTableError : std::int32_t {
  QRV_RPC_OK = 0,
  QRV_RPC_INVALID_ARGUMENT = -1000,  // null pointer, zero id or type, bad time-out or config
  QRV_RPC_NOT_INITIALISED = -1001,   // magic mismatch
  QRV_RPC_TABLE_FULL = -1002,        // no free entry or record
  QRV_RPC_DUPLICATE = -1003,         // id already in use; server: same key, different request
  QRV_RPC_NOT_FOUND = -1004,
  QRV_RPC_WRONG_STATE = -1005,
  QRV_RPC_TYPE_MISMATCH = -1006,  // response type (or message) does not match the call
  QRV_RPC_RESPONSE_TOO_LARGE = -1007,
  QRV_RPC_NOTHING_EVICTABLE = -1008,
  QRV_RPC_ID_EXHAUSTED = -1011,
};

enum QrvCallState : std::uint32_t {
  QRV_CALL_FREE = 0,
  QRV_CALL_ALLOCATED = 1,
  QRV_CALL_SENT = 2,          // awaiting the link acknowledgement
  QRV_CALL_ACKNOWLEDGED = 3,  // awaiting the response
  QRV_CALL_RESPONSE = 4,      // response received with status 0
  QRV_CALL_LINK_FAILURE = 5,
  QRV_CALL_TIMED_OUT = 6,
  QRV_CALL_CANCELLED = 7,
  QRV_CALL_FAILED_RESPONSE = 8,  // non-zero status, or response too large for the slot
};

inline constexpr std::uint32_t QRV_RPCC_MAGIC = 0x52504343u;  // "RPCC"
inline constexpr size_t QRV_RPCC_ENTRY_SIZE = 64;

// One call; a free entry is all zero.
struct QrvRpcClientEntry {
  std::uint64_t response_length;
  std::uint64_t ordinal;  // table ordinal at allocation
  std::uint32_t call_id;  // never 0 in a used entry
  std::uint32_t start;    // ms, time of allocation
  std::uint32_t timeout;  // ms, 0 = none
  std::uint32_t link_request_id;
  std::int32_t link_error;       // QrvLinkError, or the caller's code
  std::int32_t response_status;  // status field of the response
  std::int32_t error;            // 0, or QRV_RPC_RESPONSE_TOO_LARGE
  std::uint32_t state;           // QrvCallState
  std::uint16_t request_type;
  std::uint16_t response_type;
  std::uint8_t acknowledged;  // 1 once the link reported the request frame acknowledged
  std::uint8_t reserved[11];
};
static_assert(sizeof(QrvRpcClientEntry) == QRV_RPCC_ENTRY_SIZE, "client entry is 64 bytes");

struct QrvRpcClientTable {
  QrvRpcClientEntry* entries;
  std::uint8_t* response_area;  // slot i at response_area + i * slot_size
  std::uint64_t ordinal;        // 1 after init, +1 per allocation
  std::uint32_t next_call_id;   // tried first by the next automatic allocation; 0 once exhausted
  std::uint32_t magic;
  std::uint16_t entry_count;
  std::uint16_t slot_size;
};

struct QrvRpcClientTableConfig {
  QrvRpcClientEntry* entries;
  std::uint16_t entry_count;
  std::uint8_t* response_area;
  std::uint64_t area_size;
  std::uint16_t slot_size;
  std::uint32_t first_call_id;  // 0 is taken as 1
};

// Public view of one call.
struct QrvRpcCallView {
  std::uint32_t call_id;
  std::uint16_t request_type;
  std::uint16_t response_type;
  std::uint32_t state;
  std::uint32_t link_request_id;
  std::int32_t link_error;
  std::int32_t response_status;
  std::int32_t error;
  std::uint8_t acknowledged;
  const std::uint8_t* response;  // the entry's slot
  std::uint64_t response_length;
};

// Every function returns 0 or a negative QrvRpcTableError. Every function but init refuses a null
// table (QRV_RPC_INVALID_ARGUMENT) and a wrong magic (QRV_RPC_NOT_INITIALISED) before anything
// else; a failing call changes nothing unless its comment says so.

// QRV_RPC_INVALID_ARGUMENT: null config, entries or area, entry count or slot size 0, count * slot
// size overflowing, or area size below it.
int qrv_rpcc_init(QrvRpcClientTable* table, const QrvRpcClientTableConfig* config);

// Registers a call under the next free call id, handed out in increasing order from the first id
// and skipping ids still held; *out_call_id is 0 on failure.
// QRV_RPC_INVALID_ARGUMENT: null out (checked before the table), type 0, negative time-out;
// QRV_RPC_ID_EXHAUSTED: id space used up; QRV_RPC_TABLE_FULL: more held ids skipped than there are
// entries, or no free entry.
int qrv_rpcc_alloc(QrvRpcClientTable* table, std::uint16_t request_type,
                   std::uint16_t response_type, std::int32_t timeout_ms, std::uint32_t now,
                   std::uint32_t* out_call_id);

// Registers a call under the caller's id; the next automatic id is not changed.
// QRV_RPC_INVALID_ARGUMENT: id or type 0, negative time-out; QRV_RPC_DUPLICATE: id in use;
// QRV_RPC_TABLE_FULL: no free entry.
int qrv_rpcc_alloc_with_id(QrvRpcClientTable* table, std::uint32_t call_id,
                           std::uint16_t request_type, std::uint16_t response_type,
                           std::int32_t timeout_ms, std::uint32_t now);

// The link accepted the request frame under link_request_id (state 1 -> 2).
// QRV_RPC_INVALID_ARGUMENT: id 0; QRV_RPC_NOT_FOUND: unknown call; QRV_RPC_WRONG_STATE: not in
// state 1; QRV_RPC_DUPLICATE: another sent call holds the link request id.
int qrv_rpcc_mark_sent(QrvRpcClientTable* table, std::uint32_t call_id,
                       std::uint32_t link_request_id);

// Applies a send result (event kind 3 completed, 4 timed out, 5 failed) to the sent call with the
// event's request id. QRV_RPC_INVALID_ARGUMENT: null event, request id 0, other kind;
// QRV_RPC_NOT_FOUND: no call in state 2 with that link request id.
int qrv_rpcc_on_link_event(QrvRpcClientTable* table, const QrvLinkEvent* event);

// Copies an encoded response into the call's slot; accepted before or after the link's
// acknowledgement (states 2 and 3). QRV_RPC_INVALID_ARGUMENT: id or type 0, null payload with
// length; QRV_RPC_NOT_FOUND: unknown call; QRV_RPC_TYPE_MISMATCH: other response type;
// QRV_RPC_WRONG_STATE: wrong state; QRV_RPC_RESPONSE_TOO_LARGE: larger than the slot, which also
// fails the call (state 8, error QRV_RPC_RESPONSE_TOO_LARGE).
int qrv_rpcc_deliver_response(QrvRpcClientTable* table, std::uint16_t response_type,
                              std::uint32_t call_id, std::int32_t response_status,
                              const void* payload, std::uint64_t length);

// Fails an allocated or sent call on the link side. QRV_RPC_INVALID_ARGUMENT: id 0 or link error 0;
// QRV_RPC_NOT_FOUND: unknown call; QRV_RPC_WRONG_STATE: not in state 1 or 2.
int qrv_rpcc_fail(QrvRpcClientTable* table, std::uint32_t call_id, std::int32_t link_error);

// Cancels an unfinished call; the link's send is not touched.
// QRV_RPC_INVALID_ARGUMENT: id 0; QRV_RPC_NOT_FOUND: unknown call; QRV_RPC_WRONG_STATE: already
// finished.
int qrv_rpcc_cancel(QrvRpcClientTable* table, std::uint32_t call_id);

// Times out every unfinished call whose time-out has run; *out_count = calls changed.
// QRV_RPC_INVALID_ARGUMENT: null out.
int qrv_rpcc_expire(QrvRpcClientTable* table, std::uint32_t now, std::uint16_t* out_count);

// Milliseconds until the next unfinished call times out (0 when one is due, 0xFFFFFFFF for none).
// QRV_RPC_INVALID_ARGUMENT: null out.
int qrv_rpcc_next_timeout(QrvRpcClientTable* table, std::uint32_t now, std::uint32_t* out_ms);

// Fills a view of the call. QRV_RPC_INVALID_ARGUMENT: id 0 or null out; QRV_RPC_NOT_FOUND: unknown
// call.
int qrv_rpcc_query(QrvRpcClientTable* table, std::uint32_t call_id, QrvRpcCallView* out);

// Frees a finished call. QRV_RPC_INVALID_ARGUMENT: id 0; QRV_RPC_NOT_FOUND: unknown call;
// QRV_RPC_WRONG_STATE: not finished.
int qrv_rpcc_release(QrvRpcClientTable* table, std::uint32_t call_id);
