// The message catalogue as one table. Records, descriptors, type numbers and wrappers are all
// generated from these lists, so a field cannot differ between a record and its descriptor.
//
// Each field list is a macro of (F, A, S, M, R), where R names the record being generated:
//   F(R, number, name, TYPE, required)             single scalar field of QRV_TYPE_<TYPE>
//   A(R, number, name, TYPE, count, required)      fixed array of count TYPE elements
//   S(R, number, name, max_length, required)       string: a QrvView that, once decoded, points
//                                                  into the decoded buffer (copy it out)
//   M(R, number, name, Record, snake, required)    nested message record
// Fields are listed in number order; the record lays them out in that order, each behind its
// 8-bit presence flag has_<name>.
#pragma once

// ---- nested records ----------------------------------------------------------------------------

#define QRV_FIELDS_VERSION(F, A, S, M, R) \
  F(R, 1, major, UINT32, 1)               \
  F(R, 2, minor, UINT32, 1)               \
  F(R, 3, patch, UINT32, 1)

// Holds two nested QrvVersion records, three strings of at most 31 characters, an enum and one
// optional FIXED64, so the straight-line codec never handles it and it always takes the table
// codec. QrvVersion must appear earlier in QRV_CATALOGUE, as it does. After decoding, the three
// string views point into the decoded bytes, so copy them out before that buffer is reused or
// freed. Only capabilities may be absent; read has_capabilities before using its value.
#define QRV_FIELDS_DEVICE_INFO(F, A, S, M, R)       \
  M(R, 1, protocol_version, QrvVersion, version, 1) \
  M(R, 2, fw_version, QrvVersion, version, 1)       \
  S(R, 3, board_name, 31, 1)                        \
  S(R, 4, custom_name, 31, 1)                       \
  F(R, 5, fw_type, ENUM, 1)                         \
  S(R, 6, serial_number, 31, 1)                     \
  F(R, 7, capabilities, FIXED64, 0)

// Every field is required and fixed-width, so the straight-line encoder has a constant size: the
// FIXED32 takes 4 bytes; each float array is sent as one blob behind a one-byte length, 24 + 1
// bytes for six floats and 28 + 1 for seven. With three six-element and four seven-element arrays,
// that is 4 + 75 + 116 = 195 bytes plus the eight tags. Settings requests and responses nest it,
// so it must stay ahead of them in the catalogue.
#define QRV_FIELDS_DEVICE_SETTINGS(F, A, S, M, R) \
  F(R, 1, firmware_period_us, FIXED32, 1)         \
  A(R, 2, gravity_scale, FLOAT, 6, 1)             \
  A(R, 3, continuous_torque, FLOAT, 7, 1)         \
  A(R, 4, peak_torque, FLOAT, 7, 1)               \
  A(R, 5, thermal_capacity, FLOAT, 7, 1)          \
  A(R, 6, torque_ramp_rate, FLOAT, 7, 1)          \
  A(R, 7, joint_limit_min, FLOAT, 6, 1)           \
  A(R, 8, joint_limit_max, FLOAT, 6, 1)

// ---- state streams (device to host) ------------------------------------------------------------

#define QRV_FIELDS_ARM_STATE(F, A, S, M, R) \
  F(R, 1, mode, ENUM, 1)                    \
  F(R, 2, seq, FIXED32, 1)                  \
  F(R, 3, source_timestamp_us, FIXED64, 1)  \
  A(R, 4, q, FLOAT, 6, 1)                   \
  A(R, 5, dq, FLOAT, 6, 1)                  \
  A(R, 6, tau, FLOAT, 6, 1)                 \
  A(R, 7, base_gravity, FLOAT, 3, 1)        \
  F(R, 8, gripper_q, FLOAT, 1)              \
  F(R, 9, gripper_dq, FLOAT, 1)             \
  F(R, 10, gripper_tau, FLOAT, 1)           \
  A(R, 11, O_T_EE, FLOAT, 16, 1)            \
  A(R, 12, F_ext, FLOAT, 6, 1)              \
  F(R, 13, errors, FIXED32, 1)              \
  F(R, 14, host_timestamp_us, FIXED64, 1)

// Per-joint values of a stream whose meaning this host does not use.
#define QRV_FIELDS_STREAM_6002(F, A, S, M, R) \
  A(R, 1, field_1, FLOAT, 7, 1)               \
  A(R, 2, field_2, FLOAT, 7, 1)               \
  A(R, 3, field_3, FLOAT, 7, 1)               \
  A(R, 4, field_4, FLOAT, 7, 1)               \
  F(R, 5, field_5, FIXED32, 1)                \
  F(R, 6, field_6, UINT8, 1)

// Mixes fixed-width fields with varint UINT8, UINT16 and BOOL fields, so the encoded size depends
// on the values. For example, tx_err_count 100 takes one varint byte but 200 takes two (0xC8
// 0x01). When decoding, the straight-line path gives way to the table codec if a BOOL arrives
// above 1 or a varint is too wide for the record's member, such as 300 for bus_state.
#define QRV_FIELDS_DIAGNOSTICS(F, A, S, M, R) \
  F(R, 1, uptime_s, FIXED32, 1)               \
  F(R, 2, tick_count, FIXED32, 1)             \
  F(R, 3, mode_entry_ms, FIXED32, 1)          \
  F(R, 4, bus_healthy, BOOL, 1)               \
  F(R, 5, bus_state, UINT8, 1)                \
  F(R, 6, tx_err_count, UINT16, 1)            \
  F(R, 7, rx_err_count, UINT16, 1)            \
  F(R, 8, joint_healthy_bits, UINT8, 1)       \
  A(R, 9, joint_temp_c, FLOAT, 6, 1)          \
  F(R, 10, gripper_healthy, BOOL, 1)          \
  F(R, 11, gripper_temp_c, FLOAT, 1)          \
  F(R, 12, joint_flag_bits, UINT8, 1)

// ---- realtime commands (host to device) --------------------------------------------------------

#define QRV_FIELDS_JOINT_MIT_COMMAND(F, A, S, M, R) \
  A(R, 1, q, FLOAT, 6, 1)                           \
  A(R, 2, dq, FLOAT, 6, 1)                          \
  A(R, 3, tau, FLOAT, 6, 1)                         \
  A(R, 4, kp, FLOAT, 6, 1)                          \
  A(R, 5, kd, FLOAT, 6, 1)                          \
  F(R, 6, period_us, FIXED32, 1)                    \
  F(R, 7, command_seq, FIXED32, 1)                  \
  F(R, 8, firmware_gravity, BOOL, 1)                \
  F(R, 9, host_timestamp_us, FIXED64, 1)            \
  F(R, 10, lease_id, FIXED64, 1)

// Uses the same field numbers and names as the joint command, but with single floats instead of
// six-element arrays. Every field is required and is fixed-width or BOOL, so the straight-line
// size is constant: five floats (20), two FIXED32 (8), one BOOL (1) and two FIXED64 (16) make 45
// bytes plus the ten tags. If firmware_gravity holds anything other than 0 or 1, the straight-line
// encoder steps aside for the table codec.
#define QRV_FIELDS_GRIPPER_MIT_COMMAND(F, A, S, M, R) \
  F(R, 1, q, FLOAT, 1)                                \
  F(R, 2, dq, FLOAT, 1)                               \
  F(R, 3, tau, FLOAT, 1)                              \
  F(R, 4, kp, FLOAT, 1)                               \
  F(R, 5, kd, FLOAT, 1)                               \
  F(R, 6, period_us, FIXED32, 1)                      \
  F(R, 7, command_seq, FIXED32, 1)                    \
  F(R, 8, firmware_gravity, BOOL, 1)                  \
  F(R, 9, host_timestamp_us, FIXED64, 1)              \
  F(R, 10, lease_id, FIXED64, 1)

// joint_mask is a varint, so the encoded size varies by one byte: a mask below 128 takes one byte
// and 128 to 255 take two. On decode, a mask above 255 sends the straight-line path to the table
// codec. The two six-float arrays are each a 24-byte blob with a one-byte length.
#define QRV_FIELDS_JOINT_POSITION_VELOCITY_COMMAND(F, A, S, M, R) \
  A(R, 1, q, FLOAT, 6, 1)                                         \
  A(R, 2, dq, FLOAT, 6, 1)                                        \
  F(R, 3, joint_mask, UINT8, 1)                                   \
  F(R, 4, command_seq, FIXED32, 1)                                \
  F(R, 5, host_timestamp_us, FIXED64, 1)                          \
  F(R, 6, lease_id, FIXED64, 1)

// Has the same fields as the position-velocity command without q, so every later field number
// drops by one: lease_id is field 5 here but field 6 there. The tags differ, so one record's bytes
// never decode as the other's on the straight-line path.
#define QRV_FIELDS_JOINT_VELOCITY_COMMAND(F, A, S, M, R) \
  A(R, 1, dq, FLOAT, 6, 1)                               \
  F(R, 2, joint_mask, UINT8, 1)                          \
  F(R, 3, command_seq, FIXED32, 1)                       \
  F(R, 4, host_timestamp_us, FIXED64, 1)                 \
  F(R, 5, lease_id, FIXED64, 1)

// The three six-float arrays each go out as a length byte of 24 followed by 24 big-endian bytes.
// joint_mask is the only variable-width field after call framing, so the size varies only with the
// mask and its presence.
#define QRV_FIELDS_JOINT_PVT_COMMAND(F, A, S, M, R) \
  A(R, 1, q, FLOAT, 6, 1)                           \
  A(R, 2, dq_limit, FLOAT, 6, 1)                    \
  A(R, 3, current_limit_norm, FLOAT, 6, 1)          \
  F(R, 4, joint_mask, UINT8, 1)                     \
  F(R, 5, command_seq, FIXED32, 1)                  \
  F(R, 6, host_timestamp_us, FIXED64, 1)            \
  F(R, 7, lease_id, FIXED64, 1)

// T holds 16 floats, a 64-byte blob whose length 64 still fits in one varint byte. The total is
// constant: 65 + 25 + 25 for the arrays, 4 + 4 for the FIXED32 fields, 1 for the BOOL and 16 for
// the two FIXED64 fields, giving 140 bytes plus eight tags.
#define QRV_FIELDS_CARTESIAN_POSE_COMMAND(F, A, S, M, R) \
  A(R, 1, T, FLOAT, 16, 1)                               \
  A(R, 2, kp, FLOAT, 6, 1)                               \
  A(R, 3, kd, FLOAT, 6, 1)                               \
  F(R, 4, period_us, FIXED32, 1)                         \
  F(R, 5, command_seq, FIXED32, 1)                       \
  F(R, 6, firmware_gravity, BOOL, 1)                     \
  F(R, 7, host_timestamp_us, FIXED64, 1)                 \
  F(R, 8, lease_id, FIXED64, 1)

// Has the same layout as the pose command, but with the six-float v in place of the 16-float T.
// That gives 25 + 25 + 25 + 4 + 4 + 1 + 16 = 100 bytes plus eight tags, a constant size since
// every field is required and fixed-width or BOOL.
#define QRV_FIELDS_CARTESIAN_VELOCITY_COMMAND(F, A, S, M, R) \
  A(R, 1, v, FLOAT, 6, 1)                                    \
  A(R, 2, kp, FLOAT, 6, 1)                                   \
  A(R, 3, kd, FLOAT, 6, 1)                                   \
  F(R, 4, period_us, FIXED32, 1)                             \
  F(R, 5, command_seq, FIXED32, 1)                           \
  F(R, 6, firmware_gravity, BOOL, 1)                         \
  F(R, 7, host_timestamp_us, FIXED64, 1)                     \
  F(R, 8, lease_id, FIXED64, 1)

// ---- requests and responses --------------------------------------------------------------------

#define QRV_FIELDS_REQUEST_BASE(F, R) F(R, 1, call_id, UINT32, 1)
// Takes only F and R because it uses nothing but scalar fields; each response list passes its own
// F and R. Since status is field 2, response-specific fields start at 3. status is an ENUM and is
// zigzag-encoded: -1 is sent as 1 and 1 as 2.
#define QRV_FIELDS_RESPONSE_BASE(F, R) F(R, 1, call_id, UINT32, 1) F(R, 2, status, ENUM, 1)

// Yields a record holding only call_id, a UINT32 varint. For example, call_id 300 encodes as 0xAC
// 0x02. On decode, a varint above 2^32 - 1 makes the straight-line path defer to the table codec.
#define QRV_FIELDS_CALL_ONLY(F, A, S, M, R) QRV_FIELDS_REQUEST_BASE(F, R)
// Each response listed with it in QRV_CATALOGUE gets its own record type with this same two-field
// layout, call_id then status.
#define QRV_FIELDS_STATUS_ONLY(F, A, S, M, R) QRV_FIELDS_RESPONSE_BASE(F, R)
// Shared by the clear-error, store-parameters and set-zero-point requests, which differ only in
// type number. joint is a required UINT8 varint: values below 128 take one byte, and a decoded
// value above 255 is left to the table codec.
#define QRV_FIELDS_JOINT_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R) F(R, 2, joint, UINT8, 1)
// Shared by the arm control mode, gripper control mode and arm mode requests. Because mode is an
// ENUM, it is zigzag-encoded, so mode 3 goes on the wire as 6.
#define QRV_FIELDS_MODE_REQUEST(F, A, S, M, R) QRV_FIELDS_REQUEST_BASE(F, R) F(R, 2, mode, ENUM, 1)

// argument is a required UINT8 varint, with the same one-byte-below-128 width and 255 ceiling as
// joint.
#define QRV_FIELDS_REQUEST_6107(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R) F(R, 2, argument, UINT8, 1)

// lease_id is optional. When has_lease_id is 0, the straight-line encoder writes no bytes for it.
// The decoder, when the field-3 tag is absent, clears both the flag and the value and still
// accepts the record, provided the input ends there.
#define QRV_FIELDS_ACQUIRE_CONTROL_LEASE_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R)                                 \
  F(R, 2, lease_duration_ms, FIXED32, 1)                        \
  F(R, 3, lease_id, FIXED64, 0)
// Both lease_id and granted_ms are optional, so a response carrying only call_id and status
// decodes with both flags 0; check has_lease_id and has_granted_ms before using the values. A
// response with granted_ms but no lease_id also takes the straight-line path, because each absent
// optional field is skipped in order.
#define QRV_FIELDS_ACQUIRE_CONTROL_LEASE_RESPONSE(F, A, S, M, R) \
  QRV_FIELDS_RESPONSE_BASE(F, R)                                 \
  F(R, 3, lease_id, FIXED64, 0)                                  \
  F(R, 4, granted_ms, FIXED32, 0)

// Here lease_id is required and is field 2, unlike the optional field 3 of the acquire request. If
// a record's has_lease_id is 0, it is not encodable on the straight-line path, and the table codec
// decides the outcome.
#define QRV_FIELDS_RELEASE_CONTROL_LEASE_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R) F(R, 2, lease_id, FIXED64, 1)

// stream_6002 is an optional nested record, so this response always takes the table codec.
// QrvStream6002 is listed before it in the catalogue, as nesting requires.
#define QRV_FIELDS_RESPONSE_6214(F, A, S, M, R) \
  QRV_FIELDS_RESPONSE_BASE(F, R) M(R, 3, stream_6002, QrvStream6002, stream_6002, 0)

// The nested device info is optional, and its strings point into the decoded buffer, so copy them
// out before reusing that buffer. Being nested, this response always takes the table codec.
#define QRV_FIELDS_GET_DEVICE_INFO_RESPONSE(F, A, S, M, R) \
  QRV_FIELDS_RESPONSE_BASE(F, R) M(R, 3, device_info, QrvDeviceInfo, device_info, 0)

// custom_name has the same 31-character limit as the custom_name field of QrvDeviceInfo. As a
// string, it keeps this request on the table codec.
#define QRV_FIELDS_SET_CUSTOM_NAME_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R) S(R, 2, custom_name, 31, 1)

// The register number is a C++ keyword, hence the trailing underscore.
#define QRV_FIELDS_READ_MOTOR_REGISTER_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R)                               \
  F(R, 2, joint, UINT8, 1)                                    \
  F(R, 3, register_, UINT8, 1)
// joint, register_ and value are all optional, so a response may carry only call_id and status;
// read the presence flags first. value is a FLOAT, four big-endian bytes when present.
#define QRV_FIELDS_READ_MOTOR_REGISTER_RESPONSE(F, A, S, M, R) \
  QRV_FIELDS_RESPONSE_BASE(F, R)                               \
  F(R, 3, joint, UINT8, 0)                                     \
  F(R, 4, register_, UINT8, 0)                                 \
  F(R, 5, value, FLOAT, 0)
// Every field is required. The straight-line decoder accepts only call_id, joint, register_ and
// value in that order with minimal tags; any other arrangement is left to the table codec.
#define QRV_FIELDS_WRITE_MOTOR_REGISTER_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R)                                \
  F(R, 2, joint, UINT8, 1)                                     \
  F(R, 3, register_, UINT8, 1)                                 \
  F(R, 4, value, FLOAT, 1)

// settings is a required nested record, so this request always takes the table codec. The snake
// name device_settings names the QrvDeviceSettings catalogue entry, which appears earlier.
#define QRV_FIELDS_SETTINGS_REQUEST(F, A, S, M, R) \
  QRV_FIELDS_REQUEST_BASE(F, R) M(R, 2, settings, QrvDeviceSettings, device_settings, 1)
// Used by both the get and set settings responses. settings is optional at field 3, so a failure
// status can arrive without it; check has_settings.
#define QRV_FIELDS_SETTINGS_RESPONSE(F, A, S, M, R) \
  QRV_FIELDS_RESPONSE_BASE(F, R) M(R, 3, settings, QrvDeviceSettings, device_settings, 0)

// ---- descriptions without a type number, referred to by nothing --------------------------------

#define QRV_FIELDS_SPARE_RECORD_1(F, A, S, M, R) \
  F(R, 1, field_1, FLOAT, 1)                     \
  F(R, 2, field_2, FLOAT, 1)                     \
  F(R, 3, field_3, FIXED32, 1)                   \
  F(R, 4, field_4, FIXED64, 1)                   \
  F(R, 5, field_5, FIXED64, 1)
// With every field required and fixed-width, the straight-line size is constant: 4 + 4 + 16 = 24
// bytes plus four tags.
#define QRV_FIELDS_SPARE_RECORD_2(F, A, S, M, R) \
  F(R, 1, field_1, FLOAT, 1)                     \
  F(R, 2, field_2, FIXED32, 1)                   \
  F(R, 3, field_3, FIXED64, 1)                   \
  F(R, 4, field_4, FIXED64, 1)
// Likewise of constant size: three floats (12), one FIXED32 (4) and two FIXED64 (16) make 32 bytes
// plus six tags.
#define QRV_FIELDS_SPARE_RECORD_3(F, A, S, M, R) \
  F(R, 1, field_1, FLOAT, 1)                     \
  F(R, 2, field_2, FLOAT, 1)                     \
  F(R, 3, field_3, FLOAT, 1)                     \
  F(R, 4, field_4, FIXED32, 1)                   \
  F(R, 5, field_5, FIXED64, 1)                   \
  F(R, 6, field_6, FIXED64, 1)

// ---- the catalogue -----------------------------------------------------------------------------
// X(Record, snake, type number (0: none), field list, init wrapper, decode wrapper, encode wrapper)
// Nested records come before the records that contain them.

#define QRV_CATALOGUE(X)                                                                           \
  X(QrvVersion, version, 0x0000, QRV_FIELDS_VERSION, 0, 0, 0)                                      \
  X(QrvDeviceInfo, device_info, 0x0000, QRV_FIELDS_DEVICE_INFO, 0, 0, 0)                           \
  X(QrvDeviceSettings, device_settings, 0x0000, QRV_FIELDS_DEVICE_SETTINGS, 1, 0, 0)               \
  X(QrvArmState, arm_state, 0x6001, QRV_FIELDS_ARM_STATE, 0, 1, 0)                                 \
  X(QrvStream6002, stream_6002, 0x6002, QRV_FIELDS_STREAM_6002, 0, 1, 0)                           \
  X(QrvDiagnostics, diagnostics, 0x6004, QRV_FIELDS_DIAGNOSTICS, 0, 1, 0)                          \
  X(QrvJointMitCommand, joint_mit_command, 0x6301, QRV_FIELDS_JOINT_MIT_COMMAND, 1, 0, 1)          \
  X(QrvGripperMitCommand, gripper_mit_command, 0x6305, QRV_FIELDS_GRIPPER_MIT_COMMAND, 1, 0, 1)    \
  X(QrvJointPositionVelocityCommand, joint_position_velocity_command, 0x6306,                      \
    QRV_FIELDS_JOINT_POSITION_VELOCITY_COMMAND, 1, 0, 1)                                           \
  X(QrvJointVelocityCommand, joint_velocity_command, 0x6307, QRV_FIELDS_JOINT_VELOCITY_COMMAND, 1, \
    0, 1)                                                                                          \
  X(QrvJointPvtCommand, joint_pvt_command, 0x6308, QRV_FIELDS_JOINT_PVT_COMMAND, 1, 0, 1)          \
  X(QrvCartesianPoseCommand, cartesian_pose_command, 0x6309, QRV_FIELDS_CARTESIAN_POSE_COMMAND, 1, \
    0, 1)                                                                                          \
  X(QrvCartesianVelocityCommand, cartesian_velocity_command, 0x630A,                               \
    QRV_FIELDS_CARTESIAN_VELOCITY_COMMAND, 1, 0, 1)                                                \
  X(QrvRequest6107, request_6107, 0x6107, QRV_FIELDS_REQUEST_6107, 1, 1, 1)                        \
  X(QrvResponse6108, response_6108, 0x6108, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)                       \
  X(QrvClearErrorRequest, clear_error_request, 0x6109, QRV_FIELDS_JOINT_REQUEST, 1, 1, 1)          \
  X(QrvClearErrorResponse, clear_error_response, 0x610A, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)          \
  X(QrvHomeRequest, home_request, 0x6201, QRV_FIELDS_CALL_ONLY, 1, 1, 1)                           \
  X(QrvHomeResponse, home_response, 0x6202, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)                       \
  X(QrvClearFaultsRequest, clear_faults_request, 0x6205, QRV_FIELDS_CALL_ONLY, 1, 1, 1)            \
  X(QrvClearFaultsResponse, clear_faults_response, 0x6206, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)        \
  X(QrvAcquireControlLeaseRequest, acquire_control_lease_request, 0x6209,                          \
    QRV_FIELDS_ACQUIRE_CONTROL_LEASE_REQUEST, 1, 1, 1)                                             \
  X(QrvAcquireControlLeaseResponse, acquire_control_lease_response, 0x620A,                        \
    QRV_FIELDS_ACQUIRE_CONTROL_LEASE_RESPONSE, 1, 1, 0)                                            \
  X(QrvReleaseControlLeaseRequest, release_control_lease_request, 0x620B,                          \
    QRV_FIELDS_RELEASE_CONTROL_LEASE_REQUEST, 1, 1, 1)                                             \
  X(QrvReleaseControlLeaseResponse, release_control_lease_response, 0x620C,                        \
    QRV_FIELDS_STATUS_ONLY, 1, 1, 0)                                                               \
  X(QrvRequest6213, request_6213, 0x6213, QRV_FIELDS_CALL_ONLY, 0, 1, 1)                           \
  X(QrvResponse6214, response_6214, 0x6214, QRV_FIELDS_RESPONSE_6214, 0, 1, 0)                     \
  X(QrvGetDeviceInfoRequest, get_device_info_request, 0x6215, QRV_FIELDS_CALL_ONLY, 1, 1, 1)       \
  X(QrvGetDeviceInfoResponse, get_device_info_response, 0x6216,                                    \
    QRV_FIELDS_GET_DEVICE_INFO_RESPONSE, 1, 1, 0)                                                  \
  X(QrvSetCustomNameRequest, set_custom_name_request, 0x6217, QRV_FIELDS_SET_CUSTOM_NAME_REQUEST,  \
    1, 1, 1)                                                                                       \
  X(QrvSetCustomNameResponse, set_custom_name_response, 0x6218, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)   \
  X(QrvSetArmControlModeRequest, set_arm_control_mode_request, 0x6219, QRV_FIELDS_MODE_REQUEST, 1, \
    1, 1)                                                                                          \
  X(QrvSetArmControlModeResponse, set_arm_control_mode_response, 0x621A, QRV_FIELDS_STATUS_ONLY,   \
    1, 1, 0)                                                                                       \
  X(QrvSetGripperControlModeRequest, set_gripper_control_mode_request, 0x621B,                     \
    QRV_FIELDS_MODE_REQUEST, 1, 1, 1)                                                              \
  X(QrvSetGripperControlModeResponse, set_gripper_control_mode_response, 0x621C,                   \
    QRV_FIELDS_STATUS_ONLY, 1, 1, 0)                                                               \
  X(QrvReadMotorRegisterRequest, read_motor_register_request, 0x621D,                              \
    QRV_FIELDS_READ_MOTOR_REGISTER_REQUEST, 1, 1, 1)                                               \
  X(QrvReadMotorRegisterResponse, read_motor_register_response, 0x621E,                            \
    QRV_FIELDS_READ_MOTOR_REGISTER_RESPONSE, 1, 1, 0)                                              \
  X(QrvWriteMotorRegisterRequest, write_motor_register_request, 0x621F,                            \
    QRV_FIELDS_WRITE_MOTOR_REGISTER_REQUEST, 1, 1, 1)                                              \
  X(QrvWriteMotorRegisterResponse, write_motor_register_response, 0x6220, QRV_FIELDS_STATUS_ONLY,  \
    1, 1, 0)                                                                                       \
  X(QrvStoreParametersRequest, store_parameters_request, 0x6221, QRV_FIELDS_JOINT_REQUEST, 1, 1,   \
    1)                                                                                             \
  X(QrvStoreParametersResponse, store_parameters_response, 0x6222, QRV_FIELDS_STATUS_ONLY, 1, 1,   \
    0)                                                                                             \
  X(QrvSetZeroPointRequest, set_zero_point_request, 0x6223, QRV_FIELDS_JOINT_REQUEST, 1, 1, 1)     \
  X(QrvSetZeroPointResponse, set_zero_point_response, 0x6224, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)     \
  X(QrvSetArmModeRequest, set_arm_mode_request, 0x6225, QRV_FIELDS_MODE_REQUEST, 1, 1, 1)          \
  X(QrvSetArmModeResponse, set_arm_mode_response, 0x6226, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)         \
  X(QrvGetDeviceSettingsRequest, get_device_settings_request, 0x6228, QRV_FIELDS_CALL_ONLY, 1, 1,  \
    1)                                                                                             \
  X(QrvGetDeviceSettingsResponse, get_device_settings_response, 0x6229,                            \
    QRV_FIELDS_SETTINGS_RESPONSE, 1, 1, 0)                                                         \
  X(QrvSetDeviceSettingsRequest, set_device_settings_request, 0x622A, QRV_FIELDS_SETTINGS_REQUEST, \
    1, 1, 1)                                                                                       \
  X(QrvSetDeviceSettingsResponse, set_device_settings_response, 0x622B,                            \
    QRV_FIELDS_SETTINGS_RESPONSE, 1, 1, 0)                                                         \
  X(QrvRequest6303, request_6303, 0x6303, QRV_FIELDS_CALL_ONLY, 1, 1, 1)                           \
  X(QrvResponse6304, response_6304, 0x6304, QRV_FIELDS_STATUS_ONLY, 1, 1, 0)                       \
  X(QrvSpareRecord1, spare_record_1, 0x0000, QRV_FIELDS_SPARE_RECORD_1, 0, 0, 0)                   \
  X(QrvSpareRecord2, spare_record_2, 0x0000, QRV_FIELDS_SPARE_RECORD_2, 0, 0, 0)                   \
  X(QrvSpareRecord3, spare_record_3, 0x0000, QRV_FIELDS_SPARE_RECORD_3, 0, 0, 0)

// The 18 requests that have a sender: X(Record, snake).
#define QRV_SENDERS(X)                                                 \
  X(QrvRequest6107, request_6107)                                      \
  X(QrvClearErrorRequest, clear_error_request)                         \
  X(QrvHomeRequest, home_request)                                      \
  X(QrvClearFaultsRequest, clear_faults_request)                       \
  X(QrvAcquireControlLeaseRequest, acquire_control_lease_request)      \
  X(QrvReleaseControlLeaseRequest, release_control_lease_request)      \
  X(QrvGetDeviceInfoRequest, get_device_info_request)                  \
  X(QrvSetCustomNameRequest, set_custom_name_request)                  \
  X(QrvSetArmControlModeRequest, set_arm_control_mode_request)         \
  X(QrvSetGripperControlModeRequest, set_gripper_control_mode_request) \
  X(QrvReadMotorRegisterRequest, read_motor_register_request)          \
  X(QrvWriteMotorRegisterRequest, write_motor_register_request)        \
  X(QrvStoreParametersRequest, store_parameters_request)               \
  X(QrvSetZeroPointRequest, set_zero_point_request)                    \
  X(QrvSetArmModeRequest, set_arm_mode_request)                        \
  X(QrvGetDeviceSettingsRequest, get_device_settings_request)          \
  X(QrvSetDeviceSettingsRequest, set_device_settings_request)          \
  X(QrvRequest6303, request_6303)
