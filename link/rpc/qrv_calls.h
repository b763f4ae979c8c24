// Per-procedure client calls: one send and one decode function for each procedure the client
// role can call (every procedure of the session but Request6213).
//
// send (out result, link, session, request, time-out ms, now):
//   registers the call in the session's client table (under the request's call id when it
//   carries a non-zero one, else under the next free id), copies the request into the session's
//   request record with the call id set, and sends it as a reliable frame. A time-out of 0
//   means the call never times out.
//   Result: class QRV_RPC_CLASS_CALL, message type = request type, codec/table/link status, call
//   id (0 when no entry remains), link request id, length = encoded size. Status:
//   - QRV_RPC_DONE: sent; the call is in state QRV_CALL_SENT.
//   - QRV_RPC_NOT_ATTEMPTED: null out, link, session or request, no client table, or a request
//     that is the session's own request record; nothing happens.
//   - QRV_RPC_NO_RECORD: the session has no request record.
//   - QRV_RPC_TABLE_FAILED: the table refused the call (QRV_RPC_TABLE_FULL, QRV_RPC_ID_EXHAUSTED,
//     QRV_RPC_DUPLICATE, or QRV_RPC_INVALID_ARGUMENT for a negative time-out) and nothing was
//     sent; or marking it sent failed.
//   - QRV_RPC_CODEC_FAILED: encoding failed (codec status); the call was failed and released.
//   - QRV_RPC_LINK_FAILED: the link refused the frame (link status; QRV_ERR_BUSY, QRV_ERR_FULL or
//     QRV_ERR_DEST_TOO_SMALL mean busy: send again later); the call was failed and released.
//
// decode (out result, call view, out response):
//   decodes the stored response of a finished call (QRV_CALL_RESPONSE or
//   QRV_CALL_FAILED_RESPONSE) into the response record and checks that it belongs to the call.
//   Result: class QRV_RPC_CLASS_CALL, message type = response type, link request id, link status
//   = the call's link error, device status = the response status, length, call id. Status:
//   - QRV_RPC_DONE: decoded and matching (the device's verdict is the device status).
//   - QRV_RPC_NOT_ATTEMPTED: null view, null response record or call id 0.
//   - QRV_RPC_TABLE_FAILED: table status QRV_RPC_TYPE_MISMATCH (the view is of another
//     procedure, or the response's call id or status differ from the view's) or
//     QRV_RPC_WRONG_STATE (the call holds no response).
//   - QRV_RPC_CODEC_FAILED: the stored bytes do not decode (codec status).
// The caller releases the call itself (qrv_rpcc_release) after decoding.
#pragma once

#include <cstdint>

#include "link/rpc/qrv_session.h"

// X(name, Request, Response, request snake, response snake)
#define QRV_RPC_CALLS(X)                                                                         \
  X(acquire_control_lease, QrvAcquireControlLeaseRequest, QrvAcquireControlLeaseResponse,        \
    acquire_control_lease_request, acquire_control_lease_response)                               \
  X(release_control_lease, QrvReleaseControlLeaseRequest, QrvReleaseControlLeaseResponse,        \
    release_control_lease_request, release_control_lease_response)                               \
  X(get_device_info, QrvGetDeviceInfoRequest, QrvGetDeviceInfoResponse, get_device_info_request, \
    get_device_info_response)                                                                    \
  X(set_custom_name, QrvSetCustomNameRequest, QrvSetCustomNameResponse, set_custom_name_request, \
    set_custom_name_response)                                                                    \
  X(get_device_settings, QrvGetDeviceSettingsRequest, QrvGetDeviceSettingsResponse,              \
    get_device_settings_request, get_device_settings_response)                                   \
  X(set_device_settings, QrvSetDeviceSettingsRequest, QrvSetDeviceSettingsResponse,              \
    set_device_settings_request, set_device_settings_response)                                   \
  X(set_arm_control_mode, QrvSetArmControlModeRequest, QrvSetArmControlModeResponse,             \
    set_arm_control_mode_request, set_arm_control_mode_response)                                 \
  X(set_gripper_control_mode, QrvSetGripperControlModeRequest, QrvSetGripperControlModeResponse, \
    set_gripper_control_mode_request, set_gripper_control_mode_response)                         \
  X(set_arm_mode, QrvSetArmModeRequest, QrvSetArmModeResponse, set_arm_mode_request,             \
    set_arm_mode_response)                                                                       \
  X(home, QrvHomeRequest, QrvHomeResponse, home_request, home_response)                          \
  X(6107, QrvRequest6107, QrvResponse6108, request_6107, response_6108)                          \
  X(clear_error, QrvClearErrorRequest, QrvClearErrorResponse, clear_error_request,               \
    clear_error_response)                                                                        \
  X(clear_faults, QrvClearFaultsRequest, QrvClearFaultsResponse, clear_faults_request,           \
    clear_faults_response)                                                                       \
  X(6303, QrvRequest6303, QrvResponse6304, request_6303, response_6304)                          \
  X(read_motor_register, QrvReadMotorRegisterRequest, QrvReadMotorRegisterResponse,              \
    read_motor_register_request, read_motor_register_response)                                   \
  X(write_motor_register, QrvWriteMotorRegisterRequest, QrvWriteMotorRegisterResponse,           \
    write_motor_register_request, write_motor_register_response)                                 \
  X(store_parameters, QrvStoreParametersRequest, QrvStoreParametersResponse,                     \
    store_parameters_request, store_parameters_response)                                         \
  X(set_zero_point, QrvSetZeroPointRequest, QrvSetZeroPointResponse, set_zero_point_request,     \
    set_zero_point_response)

#define QRV_DECLARE_RPC_CALL(name, Req, Resp, req_snake, resp_snake)                          \
  void qrv_rpc_##name##_send(QrvRpcResult* out, QrvLinkContext* link, QrvRpcSession* session, \
                             const Req* request, std::int32_t timeout_ms, std::uint32_t now); \
  void qrv_rpc_##name##_decode(QrvRpcResult* out, const QrvRpcCallView* view, Resp* response);
QRV_RPC_CALLS(QRV_DECLARE_RPC_CALL)
#undef QRV_DECLARE_RPC_CALL
