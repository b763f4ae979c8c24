// Steps shared by the link's send and receive halves; not part of the link's interface.
#pragma once

#include <cstdint>

#include "link/core/qrv_link.h"

// The busy rule: at most one data frame in flight, acknowledgements before the next frame.
bool qrv_link_busy(const QrvLinkContext* link);
// Empties the current frame; the payload pointer rests on the staging buffer.
void qrv_link_clear_frame(QrvLinkContext* link);
// An acknowledgement arrived; completes the reliable send it matches, ignores any other.
void qrv_link_on_ack(QrvLinkContext* link, std::uint64_t session_id, std::uint32_t sequence);
// Retransmits or fails a reliable frame whose acknowledgement time-out has run out.
void qrv_link_check_timeout(QrvLinkContext* link, std::uint32_t now_ms);
// Largest wire frame W of the link's configuration.
std::uint64_t qrv_link_max_wire(const QrvLinkConfig* config);
// Datagram and bulk receive from the slot ring, up to the first event.
void qrv_link_rx_slots_process(QrvLinkContext* link);
