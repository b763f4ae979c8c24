// Driving the link: the poll, the batch poll with its hooks, deadlines and the link driver.
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"
#include "link/core/detail/qrv_link_internal.h"

namespace {

// The poll reads received frames only when nothing waits to be handed out before them: an
// acknowledgement still going out, an event, or a data event not yet released.
bool receive_open(const QrvLinkContext* link) {
  // Shared by qrv_link_poll and qrv_link_own_deadline, so a deadline reports received bytes as
  // ready only when the next poll would read them.
  return link->ack_pending == 0 && link->event_pending == 0 && link->data_event_outstanding == 0;
}

}  // namespace

// Produces at most one event per call. The steps run in a fixed order: flush a waiting
// acknowledgement, read received frames, retry a send the transport turned away as busy, check the
// acknowledgement time-out, then report one send completion. Each later step runs only while no
// event is pending, so the first step to set one decides what this call returns. A data event
// handed out here stays outstanding until qrv_link_release_event, and no further frames are read
// meanwhile.
int qrv_link_poll(QrvLinkContext* link, std::uint32_t now_ms, QrvLinkEvent* out) {
  if (link == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  *out = QrvLinkEvent{};
  // The event is already cleared, so on this failure and on QRV_ERR_NOTHING_AVAILABLE the caller
  // sees an empty event.
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  link->now_ms = now_ms;

  // A pending acknowledgement is retried first; while it stays pending, receive_open keeps
  // reception closed and the retry and time-out steps below stand aside.
  qrv_link_flush_ack(link);

  if (receive_open(link)) {
    if (link->config.transport_mode == QRV_TRANSPORT_STREAM) {
      qrv_link_rx_stream_process(link);
    } else if (link->rx_slots.attached != 0) {
      qrv_link_rx_slots_process(link);
    }
  }

  // A retry needs a frame still pending with busy_retry set, and no event, acknowledgement or
  // unfinished completion in the way.
  if (link->event_pending == 0 && link->ack_pending == 0 &&
      link->send_state == QRV_LINK_SEND_STATE_PENDING && link->busy_retry != 0 &&
      link->completion_pending == 0) {
    qrv_link_transmit(link);  // a busy transport keeps the frame for the next poll
  }

  if (link->event_pending == 0) {
    // The time-out is not checked while an acknowledgement waits to be written.
    if (link->ack_pending == 0) qrv_link_check_timeout(link, now_ms);
    if (link->event_pending == 0 && link->unreported_completions != 0) {
      QrvLinkEvent ev{};
      ev.kind = QRV_LINK_EVENT_SEND_DONE;
      // The count drops only when the event was accepted; a refused emit leaves it for a later
      // poll.
      if (qrv_link_emit_event(link, &ev) == QRV_OK) --link->unreported_completions;
    }
  }

  // No step produced an event.
  if (link->event_pending == 0) return QRV_ERR_NOTHING_AVAILABLE;
  *out = link->pending_event;
  link->event_pending = 0;
  // A data event's payload still lies in held receive storage; marking it outstanding keeps
  // receive_open closed until the event is released.
  if (out->kind == QRV_LINK_EVENT_DATA || out->kind == QRV_LINK_EVENT_DATA_ACKED) {
    link->data_event_outstanding = 1;
  }
  return QRV_OK;
}

// Calls the transport_poll hook once, then qrv_link_poll up to max_events times, passing events to
// on_message, and finally the service hook. Once the arguments and link are valid it returns
// QRV_OK; transport and link failures appear only in the stats.
int qrv_link_poll_batch(QrvLinkContext* link, std::uint32_t now_ms, std::size_t max_events,
                        const QrvEndpointHooks* hooks, QrvLinkPollStats* out) {
  if (link == nullptr || max_events == 0 || out == nullptr) return QRV_ERR_ARGUMENT;
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  link->now_ms = now_ms;
  QrvLinkPollStats stats{};
  stats.transport_result = QRV_ERR_NOTHING_AVAILABLE;
  stats.last_poll_result = QRV_ERR_NOTHING_AVAILABLE;

  if (hooks != nullptr && hooks->transport_poll != nullptr) {
    const int r = hooks->transport_poll(hooks->transport_user, now_ms);
    stats.transport_result = r;
    // Nothing available and a full receive buffer count as ordinary outcomes, not transport
    // errors.
    if (r != QRV_OK && r != QRV_ERR_NOTHING_AVAILABLE && r != QRV_ERR_FULL) {
      stats.transport_error = 1;
    }
  }

  for (std::size_t i = 0; i < max_events; ++i) {
    QrvLinkEvent ev{};
    const int rc = qrv_link_poll(link, now_ms, &ev);
    stats.last_poll_result = rc;
    if (rc == QRV_ERR_NOTHING_AVAILABLE) break;
    if (rc != QRV_OK) {
      stats.link_error = 1;
      break;
    }
    ++stats.events_handled;
    stats.work_done = 1;
    const bool data = ev.kind == QRV_LINK_EVENT_DATA || ev.kind == QRV_LINK_EVENT_DATA_ACKED;
    // Completions without a request id never reach on_message.
    if (!data && ev.request_id == 0) continue;  // an unreliable completion: counted only
    if (data) ++stats.data_events;
    const int consumed = hooks != nullptr && hooks->on_message != nullptr
                             ? hooks->on_message(hooks->handler_user, link, &ev, now_ms)
                             : 0;
    // A non-zero result leaves the event with the handler: a data event stays outstanding and
    // reception waits until it is released.
    if (consumed != 0) continue;
    if (data) {
      // Releasing here lets the next qrv_link_poll of this loop read further frames.
      qrv_link_release_event(link, &ev);
    } else {
      QrvRequestResult dropped{};
      // An unconsumed request result is taken into a local and dropped.
      qrv_link_take_request_result(link, ev.request_id, &dropped);
    }
  }

  if (hooks != nullptr && hooks->service != nullptr &&
      hooks->service(hooks->handler_user, link, now_ms)) {
    stats.work_done = 1;
  }
  *out = stats;
  return QRV_OK;
}

// No null checks: the caller passes a valid link and out. ready_now is set for a pending event, an
// unreported completion, or received input the next poll would read; wait_ms comes only from the
// acknowledgement time-out. Example: ack_timeout_ms 500, handover at 1,000 ms and now 1,300 ms
// give elapsed 300 and wait_ms 200. The unsigned subtraction also spans the clock's wrap: handover
// 0xFFFFFF00 and now 0x100 give elapsed 0x200.
void qrv_link_own_deadline(QrvLinkContext* link, std::uint32_t now_ms, QrvLinkDeadline* out) {
  *out = QrvLinkDeadline{0, QRV_LINK_NO_DEADLINE};
  if (link->event_pending != 0 || link->unreported_completions != 0) out->ready_now = 1;
  // Received bytes call for a poll now only when that poll reads them: while an acknowledgement
  // waits for its write, the write's completion wakes the owner instead.
  if (receive_open(link)) {
    if (link->config.transport_mode == QRV_TRANSPORT_STREAM) {
      std::uint64_t at = 0;
      // Bytes waiting behind a delimiter, an overflow to discard, or a delimiter-free run
      // long enough to be dropped all need a poll now.
      if (qrv_ring_overflowed(&link->rx_ring) ||
          qrv_ring_find_byte(&link->rx_ring, 0x00, &at) == QRV_OK ||
          qrv_ring_readable(&link->rx_ring) >= qrv_link_max_wire(&link->config)) {
        out->ready_now = 1;
      }
    } else if (qrv_slot_ring_ready(&link->rx_slots)) {
      out->ready_now = 1;
    }
  }
  if (link->ack_pending == 0 && link->send_state == QRV_LINK_SEND_STATE_AWAIT_ACK &&
      link->awaiting_ack != 0 && link->config.ack_timeout_ms != 0) {
    const std::uint32_t timeout = static_cast<std::uint32_t>(link->config.ack_timeout_ms);
    const std::uint32_t elapsed = now_ms - link->handover_ms;
    // An expired time-out overrides everything else with ready now and no wait.
    if (elapsed >= timeout) {
      *out = QrvLinkDeadline{1, 0};
      return;
    }
    out->wait_ms = timeout - elapsed;
  }
}

int qrv_link_next_deadline(QrvLinkContext* link, std::uint32_t now_ms,
                           const QrvEndpointHooks* hooks, QrvLinkDeadline* out) {
  if (link == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  *out = QrvLinkDeadline{0, QRV_LINK_NO_DEADLINE};
  if (link->initialised == 0) return QRV_ERR_NOT_INITIALISED;
  qrv_link_own_deadline(link, now_ms, out);
  // Only the {1, 0} of an expired time-out returns here; other ready states still let the hooks
  // lower wait_ms.
  if (out->ready_now != 0 && out->wait_ms == 0) return QRV_OK;
  // Each hook can only shorten the wait: the smallest of the values is kept.
  if (hooks != nullptr) {
    if (hooks->next_timeout != nullptr) {
      const std::uint32_t w = hooks->next_timeout(hooks->handler_user, now_ms);
      if (w < out->wait_ms) out->wait_ms = w;
    }
    if (hooks->transport_poll_interval != nullptr) {
      const std::uint32_t w = hooks->transport_poll_interval(hooks->transport_user, now_ms);
      if (w < out->wait_ms) out->wait_ms = w;
    }
  }
  return QRV_OK;
}

void qrv_link_hooks_close(const QrvEndpointHooks* hooks) {
  if (hooks != nullptr && hooks->transport_close != nullptr) {
    hooks->transport_close(hooks->transport_user);
  }
}

// Closes the transport, then forgets hooks and clock; a second call returns at once. The link
// inside the driver is left as it is.
void qrv_link_driver_detach(QrvLinkDriver* driver) {
  if (driver == nullptr || driver->attached == 0) return;
  qrv_link_hooks_close(&driver->hooks);
  driver->hooks = QrvEndpointHooks{};
  driver->clock = nullptr;
  driver->clock_user = nullptr;
  driver->attached = 0;
}

int qrv_link_driver_next_deadline(QrvLinkDriver* driver, QrvLinkDeadline* out) {
  if (driver == nullptr || out == nullptr) return QRV_ERR_ARGUMENT;
  *out = QrvLinkDeadline{0, QRV_LINK_NO_DEADLINE};
  if (driver->attached == 0) return QRV_ERR_NOT_INITIALISED;
  // fixed_time_ms is used when fixed time is selected or when no clock is set.
  std::uint32_t now = driver->fixed_time_ms;
  if (driver->use_fixed_time == 0 && driver->clock != nullptr)
    now = driver->clock(driver->clock_user);
  return qrv_link_next_deadline(&driver->link, now, &driver->hooks, out);
}

const QrvLinkPollStats* qrv_link_driver_stats(const QrvLinkDriver* driver) {
  return driver == nullptr ? nullptr : &driver->stats;
}
