/*
 * Tracks client RPC calls in a fixed table of caller-owned entries, each paired by its index with
 * a fixed-size slot in a response area. A call moves from allocation (state 1) to sent (2) when
 * the link accepts its request, and to acknowledged (3) on the link's send-done event. It finishes
 * (4 to 8) with a response, a link failure, a time-out, a cancel or an oversized response, and
 * must be released to free the entry. Every lookup is a linear scan over entry_count entries,
 * skipping free ones, so free entries never match an id.
 */
#include "link/core/qrv_rpcc.h"

#include <cstring>

#include "link/core/qrv_elapsed.h"
#include "link/core/qrv_link.h"
#include "link/core/qrv_link_error.h"

namespace {

int check(const QrvRpcClientTable* t) {
  if (t == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  if (t->magic != QRV_RPCC_MAGIC) return QRV_RPC_NOT_INITIALISED;
  return QRV_RPC_OK;
}

// Returns the first non-free entry holding call_id, or null; the allocation paths keep ids unique,
// so at most one entry matches.
QrvRpcClientEntry* find(QrvRpcClientTable* t, std::uint32_t call_id) {
  for (std::uint16_t i = 0; i < t->entry_count; ++i) {
    QrvRpcClientEntry* e = &t->entries[i];
    if (e->state != QRV_CALL_FREE && e->call_id == call_id) return e;
  }
  return nullptr;
}

// Slot index equals entry index; for example, entry 3 with slot_size 128 starts 384 bytes into the
// area, which init checked covers entry_count * slot_size.
std::uint8_t* slot_of(QrvRpcClientTable* t, const QrvRpcClientEntry* e) {
  return t->response_area + static_cast<size_t>(e - t->entries) * t->slot_size;
}

// States 1 to 3: calls still waiting on the link or a response, the only ones expire and
// next_timeout look at.
bool unfinished(std::uint32_t state) {
  return state >= QRV_CALL_ALLOCATED && state <= QRV_CALL_ACKNOWLEDGED;
}

// States 4 to 8: the only states release accepts and cancel refuses.
bool finished(std::uint32_t state) {
  return state >= QRV_CALL_RESPONSE && state <= QRV_CALL_FAILED_RESPONSE;
}

// Steps shared by both allocations once the id is known to be free.
int place(QrvRpcClientTable* t, std::uint32_t call_id, std::uint16_t request_type,
          std::uint16_t response_type, std::int32_t timeout_ms, std::uint32_t now) {
  if (request_type == 0 || response_type == 0 || timeout_ms < 0) return QRV_RPC_INVALID_ARGUMENT;
  // An ordinal of 0 is refused, so no placed entry ever carries ordinal 0.
  if (t->ordinal == 0 || t->entry_count == 0) return QRV_RPC_TABLE_FULL;
  // For qrv_rpcc_alloc_with_id this is the only check that the caller's id is not already held.
  if (find(t, call_id) != nullptr) return QRV_RPC_DUPLICATE;
  QrvRpcClientEntry* e = nullptr;
  for (std::uint16_t i = 0; i < t->entry_count && e == nullptr; ++i) {
    if (t->entries[i].state == QRV_CALL_FREE) e = &t->entries[i];
  }
  if (e == nullptr) return QRV_RPC_TABLE_FULL;
  // Zeroing first leaves link_request_id, errors, response length and the acknowledged flag at 0
  // for the new call.
  memset(e, 0, sizeof *e);
  e->ordinal = t->ordinal++;
  e->start = now;
  e->call_id = call_id;
  e->request_type = request_type;
  e->response_type = response_type;
  // timeout_ms was checked non-negative above, so the cast keeps its value; 0 means no time-out.
  e->timeout = static_cast<std::uint32_t>(timeout_ms);
  e->state = QRV_CALL_ALLOCATED;
  return QRV_RPC_OK;
}

}  // namespace

int qrv_rpcc_init(QrvRpcClientTable* table, const QrvRpcClientTableConfig* config) {
  if (table == nullptr || config == nullptr || config->entries == nullptr ||
      config->entry_count == 0 || config->response_area == nullptr || config->slot_size == 0) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  // Both factors are 16-bit, so the product cannot overflow 64 bits.
  const std::uint64_t need = std::uint64_t{config->entry_count} * config->slot_size;
  if (config->area_size < need) return QRV_RPC_INVALID_ARGUMENT;
  // Zeroing the caller's entries marks every entry free (state 0) before the magic makes the table
  // usable.
  memset(table, 0, sizeof *table);
  memset(config->entries, 0, size_t{config->entry_count} * sizeof(QrvRpcClientEntry));
  table->entries = config->entries;
  table->response_area = config->response_area;
  table->ordinal = 1;
  table->next_call_id = config->first_call_id == 0 ? 1 : config->first_call_id;
  table->entry_count = config->entry_count;
  table->slot_size = config->slot_size;
  table->magic = QRV_RPCC_MAGIC;
  return QRV_RPC_OK;
}

int qrv_rpcc_alloc(QrvRpcClientTable* table, std::uint16_t request_type,
                   std::uint16_t response_type, std::int32_t timeout_ms, std::uint32_t now,
                   std::uint32_t* out_call_id) {
  if (out_call_id == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  *out_call_id = 0;
  if (int rc = check(table)) return rc;
  std::uint32_t id = table->next_call_id;
  if (id == 0) return QRV_RPC_ID_EXHAUSTED;
  std::uint32_t skips = 0;
  // Walks past ids still held. For example, with next_call_id 5 and ids 5 and 6 held, it tries 5
  // and 6, places 7, and next_call_id becomes 8.
  while (find(table, id) != nullptr) {
    // Bounds the walk to entry_count + 1 probes.
    if (++skips > table->entry_count) return QRV_RPC_TABLE_FULL;
    if (++id == 0) return QRV_RPC_ID_EXHAUSTED;
  }
  if (int rc = place(table, id, request_type, response_type, timeout_ms, now)) return rc;
  // Reached only after place succeeds, so a failed allocation leaves next_call_id unchanged.
  table->next_call_id = id + 1;  // 0 after 0xFFFFFFFF: the id space is used up
  *out_call_id = id;
  return QRV_RPC_OK;
}

int qrv_rpcc_alloc_with_id(QrvRpcClientTable* table, std::uint32_t call_id,
                           std::uint16_t request_type, std::uint16_t response_type,
                           std::int32_t timeout_ms, std::uint32_t now) {
  if (int rc = check(table)) return rc;
  if (call_id == 0) return QRV_RPC_INVALID_ARGUMENT;
  return place(table, call_id, request_type, response_type, timeout_ms, now);
}

int qrv_rpcc_mark_sent(QrvRpcClientTable* table, std::uint32_t call_id,
                       std::uint32_t link_request_id) {
  if (int rc = check(table)) return rc;
  if (call_id == 0 || link_request_id == 0) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcClientEntry* e = find(table, call_id);
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  if (e->state != QRV_CALL_ALLOCATED) return QRV_RPC_WRONG_STATE;
  // on_link_event finds a call by link_request_id among sent calls only, so that id must be unique
  // among them; once a call leaves state 2, its link id may be reused.
  for (std::uint16_t i = 0; i < table->entry_count; ++i) {
    const QrvRpcClientEntry& other = table->entries[i];
    if (other.state == QRV_CALL_SENT && other.link_request_id == link_request_id) {
      return QRV_RPC_DUPLICATE;
    }
  }
  e->link_request_id = link_request_id;
  e->state = QRV_CALL_SENT;
  return QRV_RPC_OK;
}

int qrv_rpcc_on_link_event(QrvRpcClientTable* table, const QrvLinkEvent* event) {
  if (int rc = check(table)) return rc;
  // Only kinds from send-done to send-failed are accepted; other link events are refused without
  // touching any call.
  if (event == nullptr || event->request_id == 0 || event->kind < QRV_LINK_EVENT_SEND_DONE ||
      event->kind > QRV_LINK_EVENT_SEND_FAILED) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  QrvRpcClientEntry* e = nullptr;
  for (std::uint16_t i = 0; i < table->entry_count && e == nullptr; ++i) {
    QrvRpcClientEntry* c = &table->entries[i];
    if (c->state == QRV_CALL_SENT && c->link_request_id == event->request_id) e = c;
  }
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  // The event's error is stored even on success.
  e->link_error = event->error;
  if (event->kind == QRV_LINK_EVENT_SEND_DONE) {
    e->acknowledged = 1;
    e->state = QRV_CALL_ACKNOWLEDGED;
  } else {
    // A failure event without an error code gets a substitute, so a call in state 5 always holds a
    // non-zero link_error.
    if (event->error == 0) {
      const bool timed_out = event->kind == QRV_LINK_EVENT_SEND_TIMED_OUT;
      e->link_error = timed_out ? QRV_ERR_TIMED_OUT : QRV_ERR_DELIVERY_FAILED;
    }
    e->state = QRV_CALL_LINK_FAILURE;
  }
  return QRV_RPC_OK;
}

int qrv_rpcc_deliver_response(QrvRpcClientTable* table, std::uint16_t response_type,
                              std::uint32_t call_id, std::int32_t response_status,
                              const void* payload, std::uint64_t length) {
  if (int rc = check(table)) return rc;
  if (call_id == 0 || response_type == 0 || (payload == nullptr && length != 0)) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  QrvRpcClientEntry* e = find(table, call_id);
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  // The type is compared before the state, so a mismatch is reported even for a call that has
  // already finished.
  if (e->response_type != response_type) return QRV_RPC_TYPE_MISMATCH;
  if (e->state != QRV_CALL_SENT && e->state != QRV_CALL_ACKNOWLEDGED) return QRV_RPC_WRONG_STATE;
  // The one failure that changes the call: it finishes in state 8 with nothing copied.
  if (length > table->slot_size) {
    e->error = QRV_RPC_RESPONSE_TOO_LARGE;
    e->state = QRV_CALL_FAILED_RESPONSE;
    return QRV_RPC_RESPONSE_TOO_LARGE;
  }
  // With length 0 the payload may be null and the slot keeps whatever bytes it already held.
  if (length != 0) memcpy(slot_of(table, e), payload, length);
  e->response_length = length;
  e->response_status = response_status;
  // A non-zero status still keeps the copied payload; only the state differs.
  e->state = response_status == 0 ? QRV_CALL_RESPONSE : QRV_CALL_FAILED_RESPONSE;
  return QRV_RPC_OK;
}

int qrv_rpcc_fail(QrvRpcClientTable* table, std::uint32_t call_id, std::int32_t link_error) {
  if (int rc = check(table)) return rc;
  if (call_id == 0 || link_error == 0) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcClientEntry* e = find(table, call_id);
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  // Only calls not yet acknowledged can fail on the link side; an acknowledged call can only
  // finish by response, time-out or cancel.
  if (e->state != QRV_CALL_ALLOCATED && e->state != QRV_CALL_SENT) return QRV_RPC_WRONG_STATE;
  e->link_error = link_error;
  e->state = QRV_CALL_LINK_FAILURE;
  return QRV_RPC_OK;
}

int qrv_rpcc_cancel(QrvRpcClientTable* table, std::uint32_t call_id) {
  if (int rc = check(table)) return rc;
  if (call_id == 0) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcClientEntry* e = find(table, call_id);
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  // Free entries are never found, so this leaves states 1 to 3; the cancelled call then counts as
  // finished and can be released.
  if (finished(e->state)) return QRV_RPC_WRONG_STATE;
  e->state = QRV_CALL_CANCELLED;
  return QRV_RPC_OK;
}

int qrv_rpcc_expire(QrvRpcClientTable* table, std::uint32_t now, std::uint16_t* out_count) {
  if (int rc = check(table)) return rc;
  if (out_count == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  std::uint16_t count = 0;
  for (std::uint16_t i = 0; i < table->entry_count; ++i) {
    QrvRpcClientEntry& e = table->entries[i];
    // Calls with timeout 0 never expire; elapsed time is measured from start through
    // qrv_elapsed_reached, so a wrap of now past 2^32 is handled there.
    if (unfinished(e.state) && e.timeout != 0 && qrv_elapsed_reached(now, e.start, e.timeout)) {
      e.state = QRV_CALL_TIMED_OUT;
      ++count;
    }
  }
  *out_count = count;
  return QRV_RPC_OK;
}

int qrv_rpcc_next_timeout(QrvRpcClientTable* table, std::uint32_t now, std::uint32_t* out_ms) {
  if (int rc = check(table)) return rc;
  if (out_ms == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  // Stays at 0xFFFFFFFF when no unfinished call has a time-out.
  std::uint32_t best = 0xFFFFFFFFu;
  for (std::uint16_t i = 0; i < table->entry_count; ++i) {
    const QrvRpcClientEntry& e = table->entries[i];
    if (!unfinished(e.state) || e.timeout == 0) continue;
    const std::uint32_t remaining = qrv_elapsed_remaining(now, e.start, e.timeout);
    if (remaining < best) best = remaining;
  }
  *out_ms = best;
  return QRV_RPC_OK;
}

int qrv_rpcc_query(QrvRpcClientTable* table, std::uint32_t call_id, QrvRpcCallView* out) {
  if (int rc = check(table)) return rc;
  if (call_id == 0 || out == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  const QrvRpcClientEntry* e = find(table, call_id);
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  // Zeroed first so any view field not copied below reads 0.
  memset(out, 0, sizeof *out);
  out->call_id = e->call_id;
  out->request_type = e->request_type;
  out->response_type = e->response_type;
  out->state = e->state;
  out->link_request_id = e->link_request_id;
  out->link_error = e->link_error;
  out->response_status = e->response_status;
  out->error = e->error;
  out->acknowledged = e->acknowledged;
  // The pointer is into table storage and is set even before a response arrives, when
  // response_length is 0; after release, a later call placed in the same entry can overwrite this
  // slot.
  out->response = slot_of(table, e);
  out->response_length = e->response_length;
  return QRV_RPC_OK;
}

int qrv_rpcc_release(QrvRpcClientTable* table, std::uint32_t call_id) {
  if (int rc = check(table)) return rc;
  if (call_id == 0) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcClientEntry* e = find(table, call_id);
  if (e == nullptr) return QRV_RPC_NOT_FOUND;
  if (!finished(e->state)) return QRV_RPC_WRONG_STATE;
  // Zeroing the entry returns it to state 0, so its call id is free for both allocation paths.
  memset(e, 0, sizeof *e);
  return QRV_RPC_OK;
}
