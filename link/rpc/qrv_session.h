// RPC session: the layer between the link and the endpoint. It knows the catalogue's three
// stream messages and its 19 remote procedures and lays out, in caller storage, everything they
// need: one latest-value buffer per stream, the client call table, the server request table, one
// decoded record per procedure and one shared request record.
//
// Every link event goes through qrv_session_dispatch, which routes send results to the tables,
// stream messages into their latest-value buffers, responses into the client call table and
// inbound requests, de-duplicated, to per-procedure handlers. qrv_session_poll does the periodic
// work (call expiry, server time-outs, sending stored responses); qrv_session_next_timeout says
// when it is next due.
//
// Plain functions over caller storage: nothing allocated, no thread, no lock, no clock (times
// are unsigned 32-bit milliseconds from the caller). All functions for one session run on one
// thread at a time. Calling order: descriptor init, set fields, enable the client role, arena
// size, create; then any mix of dispatch, poll, next time-out and view calls.
//
// Usage (client role, as the endpoint runs it on its worker):
//   QrvSessionDescriptor d;
//   qrv_session_descriptor_init(&d);
//   d.client_max_calls = 8;
//   d.client_max_response_bytes = 256;
//   d.call_id_seed = qrv_session_call_id_seed(nonce);
//   qrv_session_descriptor_enable_client(&d);
//   QrvSessionArenaNeed need;
//   qrv_session_arena_size(&d, &need);  // caller storage of need.bytes, need.alignment aligned
//   QrvRpcSession session;
//   const QrvSessionArena arena{storage, sizeof storage};
//   qrv_session_create(&session, &d, &arena);
//   qrv_rpc_get_device_info_send(&result, &link, &session, &request, 1000, now);  // qrv_calls.h
//   for each link event:  qrv_session_dispatch(&result, &link, &event, &session, now);
//   every pass:           qrv_session_poll(&link, &session, now, &poll_result);
//   once the call is finished (qrv_rpcc_query): qrv_rpc_get_device_info_decode, qrv_rpcc_release
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/core/qrv_latest.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_rpcc.h"
#include "link/core/qrv_rpcs.h"
#include "link/messages/qrv_messages.h"

// The 19 procedures in session order (the order of the per-procedure blocks and of the
// canonical buffers in the arena):
//   X(enumerator, member, Request, Response, request snake, response snake, canonical bytes)
// The canonical size is the largest encoded size of the request.
#define QRV_SESSION_PROCEDURES(X)                                                                  \
  X(QRV_PROC_ACQUIRE_CONTROL_LEASE, acquire_control_lease, QrvAcquireControlLeaseRequest,          \
    QrvAcquireControlLeaseResponse, acquire_control_lease_request, acquire_control_lease_response, \
    20)                                                                                            \
  X(QRV_PROC_CLEAR_ERROR, clear_error, QrvClearErrorRequest, QrvClearErrorResponse,                \
    clear_error_request, clear_error_response, 9)                                                  \
  X(QRV_PROC_CLEAR_FAULTS, clear_faults, QrvClearFaultsRequest, QrvClearFaultsResponse,            \
    clear_faults_request, clear_faults_response, 6)                                                \
  X(QRV_PROC_REQUEST_6303, request_6303, QrvRequest6303, QrvResponse6304, request_6303,            \
    response_6304, 6)                                                                              \
  X(QRV_PROC_GET_DEVICE_INFO, get_device_info, QrvGetDeviceInfoRequest, QrvGetDeviceInfoResponse,  \
    get_device_info_request, get_device_info_response, 6)                                          \
  X(QRV_PROC_GET_DEVICE_SETTINGS, get_device_settings, QrvGetDeviceSettingsRequest,                \
    QrvGetDeviceSettingsResponse, get_device_settings_request, get_device_settings_response, 6)    \
  X(QRV_PROC_REQUEST_6213, request_6213, QrvRequest6213, QrvResponse6214, request_6213,            \
    response_6214, 6)                                                                              \
  X(QRV_PROC_HOME, home, QrvHomeRequest, QrvHomeResponse, home_request, home_response, 6)          \
  X(QRV_PROC_READ_MOTOR_REGISTER, read_motor_register, QrvReadMotorRegisterRequest,                \
    QrvReadMotorRegisterResponse, read_motor_register_request, read_motor_register_response, 12)   \
  X(QRV_PROC_WRITE_MOTOR_REGISTER, write_motor_register, QrvWriteMotorRegisterRequest,             \
    QrvWriteMotorRegisterResponse, write_motor_register_request, write_motor_register_response,    \
    17)                                                                                            \
  X(QRV_PROC_SET_ZERO_POINT, set_zero_point, QrvSetZeroPointRequest, QrvSetZeroPointResponse,      \
    set_zero_point_request, set_zero_point_response, 9)                                            \
  X(QRV_PROC_STORE_PARAMETERS, store_parameters, QrvStoreParametersRequest,                        \
    QrvStoreParametersResponse, store_parameters_request, store_parameters_response, 9)            \
  X(QRV_PROC_RELEASE_CONTROL_LEASE, release_control_lease, QrvReleaseControlLeaseRequest,          \
    QrvReleaseControlLeaseResponse, release_control_lease_request, release_control_lease_response, \
    15)                                                                                            \
  X(QRV_PROC_SET_ARM_CONTROL_MODE, set_arm_control_mode, QrvSetArmControlModeRequest,              \
    QrvSetArmControlModeResponse, set_arm_control_mode_request, set_arm_control_mode_response, 12) \
  X(QRV_PROC_SET_ARM_MODE, set_arm_mode, QrvSetArmModeRequest, QrvSetArmModeResponse,              \
    set_arm_mode_request, set_arm_mode_response, 12)                                               \
  X(QRV_PROC_SET_CUSTOM_NAME, set_custom_name, QrvSetCustomNameRequest, QrvSetCustomNameResponse,  \
    set_custom_name_request, set_custom_name_response, 39)                                         \
  X(QRV_PROC_SET_DEVICE_SETTINGS, set_device_settings, QrvSetDeviceSettingsRequest,                \
    QrvSetDeviceSettingsResponse, set_device_settings_request, set_device_settings_response, 212)  \
  X(QRV_PROC_SET_GRIPPER_CONTROL_MODE, set_gripper_control_mode, QrvSetGripperControlModeRequest,  \
    QrvSetGripperControlModeResponse, set_gripper_control_mode_request,                            \
    set_gripper_control_mode_response, 12)                                                         \
  X(QRV_PROC_REQUEST_6107, request_6107, QrvRequest6107, QrvResponse6108, request_6107,            \
    response_6108, 9)

#define QRV_SESSION_PROC_ENUM(e, ...) e,
enum QrvSessionProcedure : std::uint32_t {
  QRV_SESSION_PROCEDURES(QRV_SESSION_PROC_ENUM) QRV_PROC_COUNT
};
#undef QRV_SESSION_PROC_ENUM

inline constexpr std::uint16_t QRV_SESSION_ARM_STATE_TYPE = 0x6001;
inline constexpr std::uint16_t QRV_SESSION_STREAM_6002_TYPE = 0x6002;
inline constexpr std::uint16_t QRV_SESSION_DIAGNOSTICS_TYPE = 0x6004;

// Outcome of a dispatch, a per-procedure send or decode, or a response send.
enum QrvRpcStatus : std::uint32_t {
  QRV_RPC_DONE = 0,
  QRV_RPC_NOT_HANDLED = 1,  // send result of neither table, kind outside 1..5, no session/link
  QRV_RPC_UNKNOWN_TYPE = 2,
  QRV_RPC_NOT_CONFIGURED = 3,  // no buffer for the stream, no table for the role, no handler
  QRV_RPC_NO_RECORD = 4,       // procedure record, canonical buffer or request record missing
  QRV_RPC_WRONG_DELIVERY = 5,  // stream not unreliable, request or response not reliable
  QRV_RPC_CODEC_FAILED = 6,    // codec status set
  QRV_RPC_STREAM_REFUSED = 7,  // latest-value buffer refused, or its slot too small/misaligned
  QRV_RPC_TABLE_FAILED = 8,    // table status set; also a message that does not match its call
  QRV_RPC_LINK_FAILED = 9,     // link status set
  QRV_RPC_HANDLER_REFUSED = 10,
  QRV_RPC_NOT_ATTEMPTED = 11,  // initial value
};

enum QrvRpcClass : std::uint8_t {
  QRV_RPC_CLASS_NONE = 0,
  QRV_RPC_CLASS_STREAM = 1,
  QRV_RPC_CLASS_CALL = 2,  // request, response or send result
};

struct QrvRpcResult {
  std::uint32_t status;      // QrvRpcStatus
  std::uint32_t event_kind;  // QrvLinkEventKind (dispatch only)
  std::uint16_t message_type;
  std::uint8_t message_class;  // QrvRpcClass
  std::uint8_t released;  // the event's data was released, or the send result taken from the link
  std::int32_t codec_status;    // QrvCodecStatus
  std::int32_t table_status;    // QrvRpcTableError, or the latest-value buffer code (stream branch)
  std::int32_t link_status;     // QrvLinkError, or the code of giving a stream slot back
  std::int32_t device_status;   // status field of a response; a handler's return value
  std::uint32_t admit_outcome;  // QrvAdmitOutcome
  std::uint32_t call_id;
  std::uint32_t link_request_id;
  std::uint8_t peer_session_changed;
  std::uint64_t length;  // response payload, encoded request, canonical request or stored response
  union {
    std::uint8_t bytes[56];      // first, so that an empty initialiser clears the whole area
    QrvRpcTicket ticket;         // a newly admitted request
    QrvRpcResponseRef response;  // a stored response
  } area;
};

// A server-side handler: 0 accepts the request (it stays admitted until finished, timed out or
// purged); any other value refuses it. flags is always 1.
typedef int (*QrvRpcHandler)(void* user, void* request_record, const QrvRpcTicket* ticket,
                             std::uint32_t flags);

struct QrvSessionProcedureConfig {
  std::uint64_t canonical_size;  // bytes of the canonical request buffer (server role)
  QrvRpcHandler handler;
  void* handler_user;
};

struct QrvSessionDescriptor {
  std::uint32_t arm_state_initial_sequence;    // 1
  std::uint32_t stream_6002_initial_sequence;  // 1
  std::uint32_t diagnostics_initial_sequence;  // 1
  std::uint8_t client_enabled;                 // 0; set by qrv_session_descriptor_enable_client
  std::uint16_t client_max_calls;              // 1
  std::uint16_t client_max_response_bytes;     // 218
  std::uint32_t call_id_seed;                  // 1 (0 is taken as 1)
  std::uint8_t server_enabled;                 // 0
  std::uint16_t server_max_in_flight;          // 1
  std::uint16_t server_max_stored;             // 1
  std::uint16_t server_max_response_bytes;     // 218
  std::int32_t server_in_flight_timeout_ms;    // 0 = none
  std::int32_t server_cache_timeout_ms;        // 0 = none
  std::uint32_t server_evict;                  // 0 or 1
  QrvSessionProcedureConfig procedures[QRV_PROC_COUNT];
};

// One procedure's pointers into the session's storage and arena.
struct QrvSessionProcedureBlock {
  void* request_record;     // server role
  void* response_record;    // client role; the same storage as request_record
  std::uint8_t* canonical;  // server role
  std::uint64_t canonical_size;
  QrvRpcHandler handler;
  void* handler_user;
};

#define QRV_SESSION_REQUEST_MEMBER(e, member, Req, Resp, ...) Req member;
union QrvSessionRequestRecord {
  QRV_SESSION_PROCEDURES(QRV_SESSION_REQUEST_MEMBER)
};
#undef QRV_SESSION_REQUEST_MEMBER

// A procedure's request and response records share storage.
#define QRV_SESSION_RECORD_MEMBER(e, member, Req, Resp, ...) \
  union {                                                    \
    Req request;                                             \
    Resp response;                                           \
  } member;
struct QrvSessionRecords {
  QRV_SESSION_PROCEDURES(QRV_SESSION_RECORD_MEMBER)
};
#undef QRV_SESSION_RECORD_MEMBER

struct QrvRpcSession {
  QrvLatestBuffer* arm_state;
  QrvLatestBuffer* stream_6002;
  QrvLatestBuffer* diagnostics;
  QrvRpcClientTable* client;      // null without the client role
  QrvRpcServerTable* server;      // null without the server role
  std::uint64_t peer_session_id;  // sender session whose requests the server keeps; 0 before any
  QrvPeerSessionChange last_peer_change;
  // Link request id of a response send cancelled while its hand-over was still pending: the
  // link keeps its send slot until the transport completes it, then the poll takes the result.
  std::uint32_t abandoned_send;
  QrvSessionRequestRecord* request_record;  // what the client role encodes from
  QrvSessionProcedureBlock procedures[QRV_PROC_COUNT];
  // Embedded storage.
  QrvLatestBuffer arm_state_storage;
  QrvLatestBuffer stream_6002_storage;
  QrvLatestBuffer diagnostics_storage;
  QrvRpcClientTable client_storage;
  QrvRpcServerTable server_storage;
  QrvSessionRequestRecord request_storage;
  QrvSessionRecords records;
};

struct QrvSessionArenaNeed {
  std::uint64_t bytes;
  std::uint64_t alignment;
};

struct QrvSessionArena {
  void* data;
  std::uint64_t size;
};

struct QrvSessionPollResult {
  std::uint16_t client_calls_expired;
  std::uint16_t in_flight_expiry_reported;  // 0 or 1
  std::uint16_t cached_responses_dropped;
  QrvRpcTicket expired_ticket;          // the in-flight request whose time-out was reported
  QrvRpcResult response_send;           // status 11 when nothing was sent
  std::uint16_t response_sent;          // 0 or 1
  std::uint16_t response_send_refused;  // 0 or 1
  // 0 or 1: a stored response whose types fit no procedure was dropped (response_send then has
  // status 8, table status QRV_RPC_TYPE_MISMATCH); the caller counts it as a message error.
  std::uint16_t response_dropped;
};

// The caller's hold on the newest value of a stream; record points into the buffer's slot.
struct QrvStreamView {
  const void* record;
  std::uint32_t sequence;  // publish sequence
  QrvLatestHandle handle;
};

// Writes the defaults (record cleared first). QRV_ERR_ARGUMENT: null descriptor.
int qrv_session_descriptor_init(QrvSessionDescriptor* descriptor);

// Client enabled = 1 when max calls and max response bytes are both non-zero; QRV_ERR_UNSUPPORTED
// otherwise (the descriptor is left unchanged); QRV_ERR_ARGUMENT: null descriptor.
int qrv_session_descriptor_enable_client(QrvSessionDescriptor* descriptor);

// Sizes the arena without placing anything; *out = {need, 8} (cleared first).
// QRV_ERR_ARGUMENT: null argument, an enabled flag above 1, a zero count or size of an enabled
// role, a server time-out outside 0..0x7FFFFFFF, evict above 1, a zero canonical size, a size that
// overflows.
int qrv_session_arena_size(const QrvSessionDescriptor* descriptor, QrvSessionArenaNeed* out);

// Lays the session out over the arena. Errors of qrv_session_arena_size; QRV_ERR_BUFFER_TOO_SMALL:
// arena below the need; QRV_ERR_ARGUMENT: null argument, arena pointer null, not 8-aligned or
// overlapping the session record, a table that refuses its configuration; a latest-value buffer's
// code. A failure leaves the session record cleared.
int qrv_session_create(QrvRpcSession* session, const QrvSessionDescriptor* descriptor,
                       const QrvSessionArena* arena);

// Handles one link event; link, event and session may each be null. Every outcome is in *out
// (status 11 when there was nothing to do). A data event is always released when a link is
// given, whatever the outcome; a send result that neither table claims is left with the link
// (status 1, released 0).
void qrv_session_dispatch(QrvRpcResult* out, QrvLinkContext* link, const QrvLinkEvent* event,
                          QrvRpcSession* session, std::uint32_t now);

// Periodic work: call expiry; with the server role also the result of a response send abandoned
// by a peer change (once its hand-over has completed), one in-flight expiry, cache expiry and
// one stored response sent. 0 or the first table error met (QRV_RPC_INVALID_ARGUMENT for null
// arguments).
int qrv_session_poll(QrvLinkContext* link, QrvRpcSession* session, std::uint32_t now,
                     QrvSessionPollResult* out);

// Milliseconds until the next poll is due; *out_ms = 0xFFFFFFFF when nothing is (set first).
// QRV_RPC_INVALID_ARGUMENT: null argument; a table error.
int qrv_session_next_timeout(QrvRpcSession* session, std::uint32_t now, std::uint32_t* out_ms);

// Takes the newest arm-state (diagnostics) value, read in place until release. The view is
// cleared first. QRV_ERR_ARGUMENT: null argument; QRV_ERR_NOT_INITIALISED: no buffer;
// QRV_ERR_NOTHING_AVAILABLE: nothing new; QRV_ERR_BUSY: a view still held; QRV_ERR_BUFFER_TOO_SMALL
// or QRV_ERR_WRONG_STATE: the slot is too small or misaligned for the record (given back at once).
int qrv_session_acquire_arm_state(QrvRpcSession* session, QrvStreamView* view);
int qrv_session_acquire_diagnostics(QrvRpcSession* session, QrvStreamView* view);

// Gives a view back; cleared on success. QRV_ERR_ARGUMENT: null argument; QRV_ERR_NOT_INITIALISED:
// no buffer; QRV_ERR_WRONG_STATE: the view does not match its handle, or the buffer refused it.
int qrv_session_release_arm_state(QrvRpcSession* session, QrvStreamView* view);
int qrv_session_release_diagnostics(QrvRpcSession* session, QrvStreamView* view);

// FNV-1a 64 over the tag "qrv.rpc.canonical-request.v1", the byte 0xFF and the canonical bytes.
std::uint64_t qrv_session_canonical_request_hash(const std::uint8_t* bytes, size_t length);

// Server table's cancel callback, user = the link: abandons the link's reliable send of a
// response and takes its result, so that the link is free for the next send (while the send's
// hand-over is still pending the result cannot be taken yet; the session's poll takes it once
// the hand-over completes). Null link: nothing.
void qrv_session_cancel_link_request(void* link, std::uint32_t link_request_id);

// The client call-id seed of an endpoint, from its non-zero 64-bit nonce (mixed with a fixed tag
// and folded to 32 bits); never 0.
std::uint32_t qrv_session_call_id_seed(std::uint64_t nonce);
