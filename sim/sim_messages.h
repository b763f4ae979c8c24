// The simulated arm's message handlers: what it reads from each request and realtime command
// (sim_messages.cpp) and how it answers each request (sim_replies.cpp), one handler per message
// type. Internal to the simulated arm.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/sim_arm.h"

struct QrvMessageDescriptor;

namespace tavrel::sim {

// What the arm's answers read and change besides the scripted reply.
struct DeviceState {
  SimArmConfig* config = nullptr;
  std::uint64_t lease_counter = 0x5100;
  std::uint64_t current_lease = 0;  // 0: no lease granted
};

// Fills the fields of `rec` that the log keeps for a request of rec->type from its decoded
// record (the call id and arrival are set by the caller); other types add nothing.
void readRequest(const void* record, RequestRecord* rec);

// A decoded realtime command as the log keeps it; false for a type that is not one.
bool readCommand(std::uint16_t type, const void* record, std::uint64_t now_us, CommandRecord* out);

// The encoded response to `rec` as `reply` scripts it, through the response's descriptor, and
// what the request changes on the arm applied to `device`. Types without a reply of their own,
// and a reply that does not encode, answer with call id and status only.
std::vector<std::uint8_t> answerRequest(const RequestRecord& rec, const Reply& reply,
                                        const QrvMessageDescriptor* response, DeviceState* device);

}  // namespace tavrel::sim
