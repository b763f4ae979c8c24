// The endpoint's request slots: what a caller asked for and what the worker made of it.
// Internal to the endpoint; guarded by the Endpoint mutex.
#pragma once

#include <cstdint>

#include "link/endpoint/endpoint.h"
#include "link/records/records.h"

namespace quellor {

struct RequestParams {
  tavrel::DeviceSettings settings{};
  std::uint8_t name[32]{};
  std::uint8_t name_length = 0;
  std::uint64_t lease_id = 0;
  std::uint32_t lease_ms = 0;
  std::uint8_t joint = 0;
  std::uint8_t register_id = 0;
  std::uint8_t arm_mode = 0;
  std::uint8_t control_mode = 1;
  float register_value = 0.0f;
};

struct RequestSlot {
  std::uint64_t op_id = 0;  // 0 when free
  std::uint32_t call_id = 0;
  std::uint32_t rpc_timeout_ms = 0;
  RequestParams params{};
  RequestKind kind = RequestKind::None;
  RequestState state = RequestState::Free;
  EndpointStatus result = EndpointStatus::UnknownOperation;
  std::int32_t device_status = 0;
  std::int32_t link_error = 0;
  std::uint32_t protocol_version[3]{};
  std::uint32_t fw_version[3]{};
  char board_name[32]{};
  char custom_name[32]{};
  char serial_number[32]{};
  std::uint8_t board_name_length = 0;
  std::uint8_t custom_name_length = 0;
  std::uint8_t serial_number_length = 0;
  std::uint8_t fw_type = 255;
  std::uint64_t device_capabilities = 0;
  bool device_info_valid = false;
  tavrel::DeviceSettings settings{};
  float register_value = 0.0f;
  bool settings_valid = false;
  bool register_valid = false;
  bool internal = false;   // a lease renewal: frees itself when it finishes
  bool abandoned = false;  // the caller gave up on it: frees itself when it finishes
  bool active = false;
};

// The slots as one array, so that they may be indexed from the first.
struct RequestSlotArray {
  RequestSlot slot[Endpoint::kSlotCount];
};

}  // namespace quellor
