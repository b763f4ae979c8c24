// Steps shared by the link's send and receive halves; not part of the link's interface.
#pragma once

#include <cstddef>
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

// Builds the current frame and hands it over. QRV_ERR_NOT_INITIALISED no callback;
// QRV_ERR_REENTRANT; QRV_ERR_IO callback failure; a build error.
int qrv_link_transmit(QrvLinkContext* link);
// Hands over the pending acknowledgement. QRV_ERR_NOT_INITIALISED no callback;
// QRV_ERR_REENTRANT; QRV_ERR_IO callback failure (the acknowledgement is dropped).
int qrv_link_flush_ack(QrvLinkContext* link);

// Steps of the poll.
int qrv_link_rx_stream_process(QrvLinkContext* link);
int qrv_link_rx_frame(QrvLinkContext* link, std::uint8_t* frame, std::size_t length);
int qrv_link_emit_event(QrvLinkContext* link, const QrvLinkEvent* event);
void qrv_link_own_deadline(QrvLinkContext* link, std::uint32_t now_ms, QrvLinkDeadline* out);
