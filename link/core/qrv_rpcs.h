// RPC server request table: at-most-once handling of requests over a link that may deliver a
// request again. Every admitted request is remembered by its identity so that a repeat is
// recognised instead of executed again; its response is kept in a fixed slot, sent, and cached
// after the link's acknowledgement so that a repeat can be answered by resending it. A change of
// the peer's session purges everything of the old peer.
// Flat functions over caller storage; no allocation, no lock, no clock (unsigned 32-bit
// milliseconds from the caller, elapsed times modulo 2^32). One thread at a time per table.
// Codes are QrvRpcTableError values (qrv_rpcc.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/core/qrv_rpcc.h"

struct QrvLinkEvent;

inline constexpr std::uint32_t QRV_RPCS_MAGIC = 0x52504353u;  // "RPCS"
inline constexpr size_t QRV_RPCS_INFLIGHT_SIZE = 48;
inline constexpr size_t QRV_RPCS_RECORD_SIZE = 96;

// Key of a request: call id and peer session id. The same request: all five fields equal.
struct QrvRpcIdentity {
  std::uint32_t call_id;  // non-zero
  std::uint16_t request_type;
  std::uint16_t response_type;
  std::uint64_t request_hash;     // canonical request hash
  std::uint64_t peer_session_id;  // sender session id of the frame that carried the request
};

struct QrvRpcTicket {
  QrvRpcIdentity identity;
  std::uint64_t ordinal;
};

struct QrvRpcResponseRef {
  QrvRpcIdentity identity;
  std::int32_t response_status;
  const std::uint8_t* response;  // the record's slot
  std::uint64_t response_length;
  std::uint64_t ordinal;
};
static_assert(sizeof(QrvRpcResponseRef) == 56, "a response reference fills a 56-byte area");

enum QrvServerRecordState : std::uint8_t {
  QRV_SERVER_HANDLING = 0,  // no response yet
  QRV_SERVER_CACHED = 1,    // completed, response cached
  QRV_SERVER_READY = 2,     // response ready to send
  QRV_SERVER_SENDING = 3,   // taken by the poll
  QRV_SERVER_AWAITING_ACK = 4,
};

enum QrvAdmitOutcome : std::uint32_t {
  QRV_ADMIT_NEW = 0,
  QRV_ADMIT_IN_PROGRESS = 1,  // the same request is still being handled
  QRV_ADMIT_STORED = 2,       // the same request has a record; its response reference is returned
  QRV_ADMIT_CONFLICT = 3,     // a different request with the same key
};

// One request being handled; a free record is all zero.
struct QrvRpcInFlight {
  QrvRpcIdentity identity;
  std::uint64_t ordinal;
  std::uint32_t start;  // ms, admission time
  std::uint16_t record_index;
  std::uint8_t active;
  std::uint8_t expiry_reported;
  std::uint8_t reserved[8];
};
static_assert(sizeof(QrvRpcInFlight) == QRV_RPCS_INFLIGHT_SIZE, "in-flight record is 48 bytes");

// One admitted request until it is dropped; a free record is all zero. Its response slot is at
// response_area + index * slot_size.
struct QrvRpcRequestRecord {
  QrvRpcIdentity identity;
  std::uint64_t response_length;
  std::uint64_t ordinal;
  std::uint32_t link_request_id;  // while the response awaits the link acknowledgement
  std::uint32_t cache_time;       // ms, reference for the cache time-out
  std::int32_t response_status;
  std::uint8_t active;
  std::uint8_t state;  // QrvServerRecordState
  std::uint8_t reserved[42];
};
static_assert(sizeof(QrvRpcRequestRecord) == QRV_RPCS_RECORD_SIZE, "request record is 96 bytes");

struct QrvRpcServerTable {
  QrvRpcInFlight* in_flight;
  QrvRpcRequestRecord* records;
  std::uint8_t* response_area;
  std::uint64_t ordinal;            // 1 after init; each admission takes the next value, 0 skipped
  std::uint32_t in_flight_timeout;  // ms, 0 = none
  std::uint32_t cache_timeout;      // ms, 0 = none
  std::uint32_t magic;
  std::uint16_t in_flight_count;
  std::uint16_t record_count;
  std::uint16_t slot_size;
  std::uint32_t evict;  // 1: a full table may drop its oldest cached response
};

struct QrvRpcServerTableConfig {
  QrvRpcInFlight* in_flight;
  std::uint16_t in_flight_count;
  QrvRpcRequestRecord* records;
  std::uint16_t record_count;
  std::uint8_t* response_area;
  std::uint64_t area_size;
  std::uint16_t slot_size;
  std::int32_t in_flight_timeout;
  std::int32_t cache_timeout;
  std::uint32_t evict;
};

struct QrvPurgeCounts {
  std::uint16_t in_flight_purged;
  std::uint16_t records_purged;
  std::uint16_t sends_cancelled;
};

struct QrvPeerSessionChange {
  std::uint64_t old_peer_session_id;
  std::uint64_t new_peer_session_id;
  std::uint16_t in_flight_purged;
  std::uint16_t records_purged;
  std::uint16_t sends_cancelled;
  std::uint8_t changed;
};

// Abandons the link's reliable send of a response that no longer exists. It must leave the link
// free for its next send: cancel the send and take its result (or, while the send's hand-over is
// still pending, see that the result is taken once it completes).
typedef void (*QrvRpcCancelFn)(void* user, std::uint32_t link_request_id);

// Every function returns 0 or a negative QrvRpcTableError. Every function but init refuses a null
// table (QRV_RPC_INVALID_ARGUMENT) and a wrong magic (QRV_RPC_NOT_INITIALISED) before anything
// else; a failing call changes nothing.

// QRV_RPC_INVALID_ARGUMENT: null config or pointer, a count or the slot size 0, a negative
// time-out, evict above 1, record count * slot size overflowing, or area size below it.
int qrv_rpcs_init(QrvRpcServerTable* table, const QrvRpcServerTableConfig* config);

// Admits a request or recognises a repeat (*out_outcome, QrvAdmitOutcome). Outcome 0 fills the
// ticket; outcome 2 fills the response reference and re-arms a cached response for sending.
// Cached responses past the cache time-out are dropped on the way.
// QRV_RPC_INVALID_ARGUMENT: null identity or out, zero call id or type; QRV_RPC_TABLE_FULL: no free
// in-flight record; QRV_RPC_NOTHING_EVICTABLE: no free request record and none evictable.
int qrv_rpcs_admit_request(QrvRpcServerTable* table, const QrvRpcIdentity* identity,
                           std::uint32_t now, std::uint32_t* out_outcome, QrvRpcTicket* out_ticket,
                           QrvRpcResponseRef* out_response);

// The request is no longer in progress; a request record without a response is dropped too.
// QRV_RPC_INVALID_ARGUMENT: null ticket, ordinal, call id or a type 0; QRV_RPC_NOT_FOUND: no such
// request in flight.
int qrv_rpcs_finish_request(QrvRpcServerTable* table, const QrvRpcTicket* ticket);

// Stores the response of a request being handled (record state 0 -> 2, ready to send) and
// finishes the request. The cache time-out runs from now.
// QRV_RPC_INVALID_ARGUMENT: null ticket, ordinal, call id or a type 0, null response with a length;
// QRV_RPC_NOT_FOUND: no such request awaiting its response; QRV_RPC_RESPONSE_TOO_LARGE: larger than
// the response slot.
int qrv_rpcs_store_response(QrvRpcServerTable* table, const QrvRpcTicket* ticket,
                            std::int32_t response_status, const void* response,
                            std::uint64_t length, std::uint32_t now);

// Reports one in-flight request past the in-flight time-out, once; it stays until finished or
// purged. QRV_RPC_INVALID_ARGUMENT: null out; QRV_RPC_NOT_FOUND: none (or no in-flight time-out).
int qrv_rpcs_take_expired(QrvRpcServerTable* table, std::uint32_t now, QrvRpcTicket* out_ticket);

// Takes the oldest response ready to send (state 2 -> 3). QRV_RPC_INVALID_ARGUMENT: null out;
// QRV_RPC_NOT_FOUND: none.
int qrv_rpcs_take_response(QrvRpcServerTable* table, QrvRpcResponseRef* out_response);

// The link refused the send: back to ready (3 -> 2).
// QRV_RPC_INVALID_ARGUMENT: null reference; QRV_RPC_NOT_FOUND: no record matches;
// QRV_RPC_WRONG_STATE: not being sent.
int qrv_rpcs_requeue_response(QrvRpcServerTable* table, const QrvRpcResponseRef* response);

// The link accepted the send under link_request_id (3 -> 4). QRV_RPC_INVALID_ARGUMENT: null
// reference or id 0; QRV_RPC_NOT_FOUND: no record matches; QRV_RPC_WRONG_STATE: not being sent;
// QRV_RPC_DUPLICATE: another record awaits that id.
int qrv_rpcs_mark_response_sent(QrvRpcServerTable* table, const QrvRpcResponseRef* response,
                                std::uint32_t link_request_id);

// Drops a taken response and its record (a response that cannot be sent as stored), in any of
// states 2 to 4. QRV_RPC_INVALID_ARGUMENT: null reference; QRV_RPC_NOT_FOUND: no record matches.
int qrv_rpcs_drop_response(QrvRpcServerTable* table, const QrvRpcResponseRef* response);

// A send result (kind 3, 4 or 5) for a response: it becomes cached whatever the outcome.
// QRV_RPC_INVALID_ARGUMENT: null event or other kind; QRV_RPC_NOT_FOUND: request id 0 or no
// response awaits it.
int qrv_rpcs_on_link_event(QrvRpcServerTable* table, const QrvLinkEvent* event);

// Drops cached responses past the cache time-out; *out_count = records dropped.
// QRV_RPC_INVALID_ARGUMENT: null out.
int qrv_rpcs_expire(QrvRpcServerTable* table, std::uint32_t now, std::uint16_t* out_count);

// Milliseconds until the table next needs a poll: 0 while a response is ready to send or a
// time-out has passed, 0xFFFFFFFF when nothing is due. QRV_RPC_INVALID_ARGUMENT: null out.
int qrv_rpcs_next_timeout(QrvRpcServerTable* table, std::uint32_t now, std::uint32_t* out_ms);

// Switches the current peer session to new_id, first purging the old one when it was non-zero.
// Equal ids change nothing (changed 0). The callback (optional) abandons response sends.
// QRV_RPC_INVALID_ARGUMENT: null current or out, new id 0; a purge error is returned and nothing
// changes.
int qrv_rpcs_set_peer_session(QrvRpcServerTable* table, std::uint64_t* current_peer_session_id,
                              std::uint64_t new_peer_session_id, QrvRpcCancelFn cancel,
                              void* cancel_user, QrvPeerSessionChange* out_change);

// Drops every record of one peer session; responses awaiting their acknowledgement have their
// link send abandoned through the callback (optional). QRV_RPC_INVALID_ARGUMENT: peer id 0 or null
// out.
int qrv_rpcs_purge_session(QrvRpcServerTable* table, std::uint64_t peer_session_id,
                           QrvRpcCancelFn cancel, void* cancel_user, QrvPurgeCounts* out_counts);

// All five identity fields equal.
bool qrv_rpcs_same_identity(const QrvRpcIdentity* a, const QrvRpcIdentity* b);

// The active request record matching a reference (ordinal, identity, slot and length), or null.
QrvRpcRequestRecord* qrv_rpcs_find_response(QrvRpcServerTable* table,
                                            const QrvRpcResponseRef* response);
