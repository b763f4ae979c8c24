/*
 * Tracks each admitted request in two caller-owned arrays so that a repeat is answered instead of
 * run again. An in-flight record lives while the handler runs, and a request record owns one fixed
 * response slot. A request record moves from HANDLING to READY when the response is stored, to
 * SENDING when taken, to AWAITING_ACK when the link accepts it, and to CACHED on the link's
 * result. A resend of a cached request puts it back to READY. Ordinals from table->ordinal tie
 * tickets, in-flight records and response references to one record, so a reference to a reused
 * slot no longer matches it.
 */
#include "link/core/qrv_rpcs.h"

#include <cstring>

#include "link/core/qrv_elapsed.h"
#include "link/core/qrv_link.h"

namespace {

// Callers write `if (int rc = check(table))`, which relies on QRV_RPC_OK being 0, as the header's
// return contract states.
int check(const QrvRpcServerTable* t) {
  if (t == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  if (t->magic != QRV_RPCS_MAGIC) return QRV_RPC_NOT_INITIALISED;
  return QRV_RPC_OK;
}

// Only call id and peer session form the key, so a key match with a different request_hash or type
// is a conflict rather than a repeat.
bool same_key(const QrvRpcIdentity& a, const QrvRpcIdentity& b) {
  return a.call_id == b.call_id && a.peer_session_id == b.peer_session_id;
}

// request_hash and peer_session_id may be zero; only the call id and both types must be non-zero.
bool valid_identity(const QrvRpcIdentity& id) {
  return id.call_id != 0 && id.request_type != 0 && id.response_type != 0;
}

bool valid_ticket(const QrvRpcTicket* t) {
  return t != nullptr && t->ordinal != 0 && valid_identity(t->identity);
}

// A is older than B when B - A, taken as a signed 64-bit number, is positive.
bool older(std::uint64_t a, std::uint64_t b) {
  // The subtraction wraps, so ordering survives the counter wrapping: a = 0xFFFFFFFFFFFFFFFF, b =
  // 1 gives b - a = 2, so a is older.
  return static_cast<std::int64_t>(b - a) > 0;
}

// Only CACHED records expire; READY, SENDING and AWAITING_ACK records are never dropped by time,
// and a cache_timeout of 0 turns expiry off.
bool cache_expired(const QrvRpcServerTable* t, const QrvRpcRequestRecord& r, std::uint32_t now) {
  return r.active && r.state == QRV_SERVER_CACHED && t->cache_timeout != 0 &&
         qrv_elapsed_reached(now, r.cache_time, t->cache_timeout);
}

std::uint8_t* slot_of(QrvRpcServerTable* t, const QrvRpcRequestRecord* r) {
  // The record's array index picks the slot, so index 3 with slot_size 256 starts at byte 768;
  // init made sure record_count * slot_size fits in the area.
  return t->response_area + static_cast<size_t>(r - t->records) * t->slot_size;
}

void fill_ref(QrvRpcServerTable* t, QrvRpcRequestRecord* r, QrvRpcResponseRef* out) {
  memset(out, 0, sizeof *out);
  out->identity = r->identity;
  out->response_status = r->response_status;
  out->response = slot_of(t, r);
  out->response_length = r->response_length;
  out->ordinal = r->ordinal;
}

// The in-flight record of a ticket, or null.
QrvRpcInFlight* find_in_flight(QrvRpcServerTable* t, const QrvRpcTicket* ticket) {
  // Matching the ordinal as well as the identity stops a stale ticket from touching a later
  // request that reuses the same in-flight entry.
  for (std::uint16_t i = 0; i < t->in_flight_count; ++i) {
    QrvRpcInFlight* f = &t->in_flight[i];
    if (f->active && f->ordinal == ticket->ordinal &&
        qrv_rpcs_same_identity(&f->identity, &ticket->identity)) {
      return f;
    }
  }
  return nullptr;
}

// The request record of an in-flight record while it still awaits its response, or null.
QrvRpcRequestRecord* unanswered_record(QrvRpcServerTable* t, const QrvRpcInFlight* f) {
  // Returns null once the response is stored (state READY or later) or the record was reused by
  // another ordinal, so callers never wipe a stored response or someone else's record.
  if (f->record_index >= t->record_count) return nullptr;
  QrvRpcRequestRecord* r = &t->records[f->record_index];
  if (r->active && r->state == QRV_SERVER_HANDLING && r->ordinal == f->ordinal) return r;
  return nullptr;
}

}  // namespace

bool qrv_rpcs_same_identity(const QrvRpcIdentity* a, const QrvRpcIdentity* b) {
  return a->call_id == b->call_id && a->request_type == b->request_type &&
         a->response_type == b->response_type && a->request_hash == b->request_hash &&
         a->peer_session_id == b->peer_session_id;
}

QrvRpcRequestRecord* qrv_rpcs_find_response(QrvRpcServerTable* table,
                                            const QrvRpcResponseRef* response) {
  // Every field of the reference must match, including the slot address and length, so a reference
  // taken before the record was dropped and reused is refused.
  if (check(table) != QRV_RPC_OK || response == nullptr) return nullptr;
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    QrvRpcRequestRecord* r = &table->records[i];
    if (r->active && r->ordinal == response->ordinal &&
        qrv_rpcs_same_identity(&r->identity, &response->identity) &&
        slot_of(table, r) == response->response &&
        r->response_length == response->response_length) {
      return r;
    }
  }
  return nullptr;
}

int qrv_rpcs_init(QrvRpcServerTable* table, const QrvRpcServerTableConfig* c) {
  if (table == nullptr || c == nullptr || c->in_flight == nullptr || c->records == nullptr ||
      c->response_area == nullptr || c->in_flight_count == 0 || c->record_count == 0 ||
      c->slot_size == 0 || c->in_flight_timeout < 0 || c->cache_timeout < 0 || c->evict > 1) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  // Both factors are 16-bit, so the product cannot overflow 64 bits.
  if (c->area_size < std::uint64_t{c->record_count} * c->slot_size) return QRV_RPC_INVALID_ARGUMENT;
  memset(table, 0, sizeof *table);
  // A free entry is all zero, so zeroing both caller arrays marks every entry free.
  memset(c->in_flight, 0, size_t{c->in_flight_count} * sizeof(QrvRpcInFlight));
  memset(c->records, 0, size_t{c->record_count} * sizeof(QrvRpcRequestRecord));
  table->in_flight = c->in_flight;
  table->records = c->records;
  table->response_area = c->response_area;
  // Ordinal 0 is what valid_ticket rejects, so numbering starts at 1.
  table->ordinal = 1;
  // The casts cannot wrap because negative time-outs were refused above.
  table->in_flight_timeout = static_cast<std::uint32_t>(c->in_flight_timeout);
  table->cache_timeout = static_cast<std::uint32_t>(c->cache_timeout);
  table->in_flight_count = c->in_flight_count;
  table->record_count = c->record_count;
  table->slot_size = c->slot_size;
  table->evict = c->evict;
  // The magic is written last, once every other field is in place.
  table->magic = QRV_RPCS_MAGIC;
  return QRV_RPC_OK;
}

int qrv_rpcs_admit_request(QrvRpcServerTable* table, const QrvRpcIdentity* identity,
                           std::uint32_t now, std::uint32_t* out_outcome, QrvRpcTicket* out_ticket,
                           QrvRpcResponseRef* out_response) {
  if (int rc = check(table)) return rc;
  if (identity == nullptr || !valid_identity(*identity) || out_outcome == nullptr ||
      out_ticket == nullptr || out_response == nullptr) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  // Zeroed outputs mean that any outcome other than NEW leaves an empty ticket, and only STORED
  // fills the response reference.
  memset(out_ticket, 0, sizeof *out_ticket);
  memset(out_response, 0, sizeof *out_response);

  QrvRpcInFlight* free_slot = nullptr;
  // The first free in-flight entry is remembered here but used only after the record scan finds no
  // repeat; a key match in flight ends the call at once.
  for (std::uint16_t i = 0; i < table->in_flight_count; ++i) {
    QrvRpcInFlight* f = &table->in_flight[i];
    if (!f->active) {
      if (free_slot == nullptr) free_slot = f;
    } else if (same_key(f->identity, *identity)) {
      *out_outcome = qrv_rpcs_same_identity(&f->identity, identity) ? QRV_ADMIT_IN_PROGRESS
                                                                    : QRV_ADMIT_CONFLICT;
      return QRV_RPC_OK;
    }
  }

  // This scan also drops every expired cached record it passes, whatever its key; an expired match
  // therefore falls through and is admitted as new.
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    QrvRpcRequestRecord* r = &table->records[i];
    if (cache_expired(table, *r, now)) {
      memset(r, 0, sizeof *r);
      continue;
    }
    if (!r->active || !same_key(r->identity, *identity)) continue;
    if (!qrv_rpcs_same_identity(&r->identity, identity)) {
      *out_outcome = QRV_ADMIT_CONFLICT;
      return QRV_RPC_OK;
    }
    // Re-arming a cached response makes take_response send it again. Records in READY, SENDING or
    // AWAITING_ACK are reported as stored without a state change.
    if (r->state == QRV_SERVER_CACHED) {
      r->state = QRV_SERVER_READY;
      r->cache_time = now;  // the cache time-out runs again from this resend
    }
    fill_ref(table, r, out_response);
    *out_outcome = QRV_ADMIT_STORED;
    return QRV_RPC_OK;
  }

  // Fullness is checked only after repeats are resolved, so a repeat is still answered when no
  // in-flight entry is free.
  if (free_slot == nullptr) return QRV_RPC_TABLE_FULL;
  QrvRpcRequestRecord* rec = nullptr;
  for (std::uint16_t i = 0; i < table->record_count && rec == nullptr; ++i) {
    if (!table->records[i].active) rec = &table->records[i];
  }
  // With evict set, the CACHED record with the oldest ordinal is reused. Records in any other
  // state are never evicted, because their responses are still pending or the request is still
  // being handled.
  if (rec == nullptr && table->evict == 1) {
    for (std::uint16_t i = 0; i < table->record_count; ++i) {
      QrvRpcRequestRecord* r = &table->records[i];
      if (r->state != QRV_SERVER_CACHED) continue;
      if (rec == nullptr || older(r->ordinal, rec->ordinal)) rec = r;
    }
  }
  if (rec == nullptr) return QRV_RPC_NOTHING_EVICTABLE;

  std::uint64_t ordinal = table->ordinal;
  // On wrap the counter would give 0; it is skipped, so after 2^64 admissions the next ordinal is
  // 1.
  if (ordinal == 0) ordinal = 1;
  table->ordinal = ordinal + 1;

  // Clearing an evicted record resets its length and state; the old slot bytes stay but are
  // unreachable with length 0.
  memset(rec, 0, sizeof *rec);
  rec->identity = *identity;
  rec->ordinal = ordinal;
  rec->active = 1;
  rec->state = QRV_SERVER_HANDLING;

  memset(free_slot, 0, sizeof *free_slot);
  free_slot->identity = *identity;
  free_slot->ordinal = ordinal;
  free_slot->start = now;
  // The index fits in 16 bits because record_count is a uint16_t.
  free_slot->record_index = static_cast<std::uint16_t>(rec - table->records);
  free_slot->active = 1;

  out_ticket->identity = *identity;
  out_ticket->ordinal = ordinal;
  *out_outcome = QRV_ADMIT_NEW;
  return QRV_RPC_OK;
}

int qrv_rpcs_finish_request(QrvRpcServerTable* table, const QrvRpcTicket* ticket) {
  if (int rc = check(table)) return rc;
  if (!valid_ticket(ticket)) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcInFlight* f = find_in_flight(table, ticket);
  if (f == nullptr) return QRV_RPC_NOT_FOUND;
  // The record is dropped only while it still awaits its response; the in-flight entry is always
  // freed.
  if (QrvRpcRequestRecord* r = unanswered_record(table, f)) memset(r, 0, sizeof *r);
  memset(f, 0, sizeof *f);
  return QRV_RPC_OK;
}

int qrv_rpcs_store_response(QrvRpcServerTable* table, const QrvRpcTicket* ticket,
                            std::int32_t response_status, const void* response,
                            std::uint64_t length, std::uint32_t now) {
  if (int rc = check(table)) return rc;
  // A null response with length 0 is allowed and stores an empty response.
  if (!valid_ticket(ticket) || (response == nullptr && length != 0)) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  QrvRpcInFlight* f = find_in_flight(table, ticket);
  QrvRpcRequestRecord* r = f != nullptr ? unanswered_record(table, f) : nullptr;
  if (r == nullptr) return QRV_RPC_NOT_FOUND;
  // The size check comes after the lookup, so an unknown ticket reports NOT_FOUND even for an
  // oversized response.
  if (length > table->slot_size) return QRV_RPC_RESPONSE_TOO_LARGE;
  // memcpy is skipped for length 0 so a null response pointer is never passed to it.
  if (length != 0) memcpy(slot_of(table, r), response, length);
  r->response_length = length;
  r->response_status = response_status;
  // on_link_event does not reset cache_time, so the cache time-out counts from this store, not
  // from the link's acknowledgement.
  r->cache_time = now;
  r->state = QRV_SERVER_READY;
  // Freeing the in-flight entry here means take_expired can no longer report this request.
  memset(f, 0, sizeof *f);
  return QRV_RPC_OK;
}

int qrv_rpcs_take_expired(QrvRpcServerTable* table, std::uint32_t now, QrvRpcTicket* out_ticket) {
  if (int rc = check(table)) return rc;
  if (out_ticket == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  memset(out_ticket, 0, sizeof *out_ticket);
  // An in-flight time-out of 0 disables reporting.
  if (table->in_flight_timeout == 0) return QRV_RPC_NOT_FOUND;
  for (std::uint16_t i = 0; i < table->in_flight_count; ++i) {
    QrvRpcInFlight* f = &table->in_flight[i];
    // expiry_reported makes each request reported once; only the first due entry is returned, so
    // the caller loops until NOT_FOUND.
    if (f->active && !f->expiry_reported &&
        qrv_elapsed_reached(now, f->start, table->in_flight_timeout)) {
      f->expiry_reported = 1;
      out_ticket->identity = f->identity;
      out_ticket->ordinal = f->ordinal;
      return QRV_RPC_OK;
    }
  }
  return QRV_RPC_NOT_FOUND;
}

int qrv_rpcs_take_response(QrvRpcServerTable* table, QrvRpcResponseRef* out_response) {
  if (int rc = check(table)) return rc;
  if (out_response == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  memset(out_response, 0, sizeof *out_response);
  QrvRpcRequestRecord* oldest = nullptr;
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    QrvRpcRequestRecord* r = &table->records[i];
    // The order is by admission ordinal, not by store time, so a re-armed cached response goes
    // ahead of newer ones.
    if (r->active && r->state == QRV_SERVER_READY &&
        (oldest == nullptr || older(r->ordinal, oldest->ordinal))) {
      oldest = r;
    }
  }
  if (oldest == nullptr) return QRV_RPC_NOT_FOUND;
  // SENDING keeps the record from being taken again until it is requeued, marked sent or dropped.
  oldest->state = QRV_SERVER_SENDING;
  fill_ref(table, oldest, out_response);
  return QRV_RPC_OK;
}

int qrv_rpcs_requeue_response(QrvRpcServerTable* table, const QrvRpcResponseRef* response) {
  if (int rc = check(table)) return rc;
  if (response == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcRequestRecord* r = qrv_rpcs_find_response(table, response);
  if (r == nullptr) return QRV_RPC_NOT_FOUND;
  if (r->state != QRV_SERVER_SENDING) return QRV_RPC_WRONG_STATE;
  r->state = QRV_SERVER_READY;
  return QRV_RPC_OK;
}

int qrv_rpcs_mark_response_sent(QrvRpcServerTable* table, const QrvRpcResponseRef* response,
                                std::uint32_t link_request_id) {
  if (int rc = check(table)) return rc;
  if (response == nullptr || link_request_id == 0) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcRequestRecord* r = qrv_rpcs_find_response(table, response);
  if (r == nullptr) return QRV_RPC_NOT_FOUND;
  if (r->state != QRV_SERVER_SENDING) return QRV_RPC_WRONG_STATE;
  // Link ids must be unique among records awaiting acknowledgement, since on_link_event finds the
  // record by that id alone.
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    const QrvRpcRequestRecord& o = table->records[i];
    if (o.active && o.state == QRV_SERVER_AWAITING_ACK && o.link_request_id == link_request_id) {
      return QRV_RPC_DUPLICATE;
    }
  }
  r->link_request_id = link_request_id;
  r->state = QRV_SERVER_AWAITING_ACK;
  return QRV_RPC_OK;
}

int qrv_rpcs_drop_response(QrvRpcServerTable* table, const QrvRpcResponseRef* response) {
  if (int rc = check(table)) return rc;
  if (response == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  QrvRpcRequestRecord* r = qrv_rpcs_find_response(table, response);
  if (r == nullptr) return QRV_RPC_NOT_FOUND;
  // The range test relies on READY, SENDING and AWAITING_ACK being the numeric values 2 to 4;
  // HANDLING and CACHED records are refused.
  if (r->state < QRV_SERVER_READY || r->state > QRV_SERVER_AWAITING_ACK) {
    return QRV_RPC_WRONG_STATE;
  }
  memset(r, 0, sizeof *r);
  return QRV_RPC_OK;
}

int qrv_rpcs_on_link_event(QrvRpcServerTable* table, const QrvLinkEvent* event) {
  if (int rc = check(table)) return rc;
  // The kind test relies on the send-result kinds being consecutive numbers.
  if (event == nullptr || event->kind < QRV_LINK_EVENT_SEND_DONE ||
      event->kind > QRV_LINK_EVENT_SEND_FAILED) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  // Id 0 is never stored, since mark_response_sent refuses it.
  if (event->request_id == 0) return QRV_RPC_NOT_FOUND;
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    QrvRpcRequestRecord* r = &table->records[i];
    if (r->active && r->state == QRV_SERVER_AWAITING_ACK &&
        r->link_request_id == event->request_id) {
      // Clearing the id lets the link reuse it without a duplicate clash.
      r->link_request_id = 0;
      r->state = QRV_SERVER_CACHED;
      return QRV_RPC_OK;
    }
  }
  return QRV_RPC_NOT_FOUND;
}

int qrv_rpcs_expire(QrvRpcServerTable* table, std::uint32_t now, std::uint16_t* out_count) {
  if (int rc = check(table)) return rc;
  if (out_count == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  std::uint16_t count = 0;
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    QrvRpcRequestRecord* r = &table->records[i];
    if (cache_expired(table, *r, now)) {
      memset(r, 0, sizeof *r);
      // The count cannot overflow because it is at most record_count, itself a uint16_t.
      ++count;
    }
  }
  *out_count = count;
  return QRV_RPC_OK;
}

int qrv_rpcs_next_timeout(QrvRpcServerTable* table, std::uint32_t now, std::uint32_t* out_ms) {
  if (int rc = check(table)) return rc;
  if (out_ms == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  std::uint32_t best = 0xFFFFFFFFu;
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    const QrvRpcRequestRecord& r = table->records[i];
    if (!r.active) continue;
    // A READY response means work is due now, so the scan stops with 0.
    if (r.state == QRV_SERVER_READY) {
      *out_ms = 0;
      return QRV_RPC_OK;
    }
    // SENDING and AWAITING_ACK records add no deadline; they wait on the caller or the link.
    if (r.state == QRV_SERVER_CACHED && table->cache_timeout != 0) {
      const std::uint32_t left = qrv_elapsed_remaining(now, r.cache_time, table->cache_timeout);
      if (left < best) best = left;
    }
  }
  if (table->in_flight_timeout != 0) {
    for (std::uint16_t i = 0; i < table->in_flight_count; ++i) {
      const QrvRpcInFlight& f = table->in_flight[i];
      // Reported entries are skipped so an expiry already handed out does not keep the result at
      // 0.
      if (!f.active || f.expiry_reported) continue;
      const std::uint32_t left = qrv_elapsed_remaining(now, f.start, table->in_flight_timeout);
      if (left < best) best = left;
    }
  }
  *out_ms = best;
  return QRV_RPC_OK;
}

int qrv_rpcs_purge_session(QrvRpcServerTable* table, std::uint64_t peer_session_id,
                           QrvRpcCancelFn cancel, void* cancel_user, QrvPurgeCounts* out_counts) {
  if (int rc = check(table)) return rc;
  if (peer_session_id == 0 || out_counts == nullptr) return QRV_RPC_INVALID_ARGUMENT;
  memset(out_counts, 0, sizeof *out_counts);
  for (std::uint16_t i = 0; i < table->in_flight_count; ++i) {
    QrvRpcInFlight* f = &table->in_flight[i];
    if (!f->active || f->identity.peer_session_id != peer_session_id) continue;
    // In-flight requests of the session take their unanswered records with them; answered records
    // are handled by the next loop.
    if (QrvRpcRequestRecord* r = unanswered_record(table, f)) memset(r, 0, sizeof *r);
    memset(f, 0, sizeof *f);
    ++out_counts->in_flight_purged;
  }
  for (std::uint16_t i = 0; i < table->record_count; ++i) {
    QrvRpcRequestRecord* r = &table->records[i];
    if (!r->active || r->identity.peer_session_id != peer_session_id) continue;
    // The link id must be read before the memset clears it.
    const std::uint32_t link_request_id =
        r->state == QRV_SERVER_AWAITING_ACK ? r->link_request_id : 0;
    memset(r, 0, sizeof *r);
    ++out_counts->records_purged;
    if (link_request_id != 0) {
      ++out_counts->sends_cancelled;
      // The callback runs after the record is cleared, so it sees the table without that record.
      if (cancel != nullptr) cancel(cancel_user, link_request_id);
    }
  }
  return QRV_RPC_OK;
}

int qrv_rpcs_set_peer_session(QrvRpcServerTable* table, std::uint64_t* current_peer_session_id,
                              std::uint64_t new_peer_session_id, QrvRpcCancelFn cancel,
                              void* cancel_user, QrvPeerSessionChange* out_change) {
  if (int rc = check(table)) return rc;
  if (current_peer_session_id == nullptr || new_peer_session_id == 0 || out_change == nullptr) {
    return QRV_RPC_INVALID_ARGUMENT;
  }
  memset(out_change, 0, sizeof *out_change);
  // Old and new ids are reported even when nothing changes.
  out_change->old_peer_session_id = *current_peer_session_id;
  out_change->new_peer_session_id = new_peer_session_id;
  if (*current_peer_session_id == new_peer_session_id) return QRV_RPC_OK;
  // A current id of 0 means no session yet, so nothing is purged.
  if (*current_peer_session_id != 0) {
    QrvPurgeCounts counts;
    // On a purge error the current id is left unchanged.
    if (int rc =
            qrv_rpcs_purge_session(table, *current_peer_session_id, cancel, cancel_user, &counts)) {
      return rc;
    }
    out_change->in_flight_purged = counts.in_flight_purged;
    out_change->records_purged = counts.records_purged;
    out_change->sends_cancelled = counts.sends_cancelled;
  }
  *current_peer_session_id = new_peer_session_id;
  out_change->changed = 1;
  return QRV_RPC_OK;
}
