// Endpoint: control lease (acquire, extend, renew at half the grant, expire, release).
#include <algorithm>

#include "link/core/qrv_elapsed.h"
#include "link/endpoint/detail/endpoint_slots.h"
#include "link/endpoint/endpoint.h"

namespace quellor {

namespace {

// The state a lease request puts the lease in while it is queued or on its way.
LeaseState leaseStateOf(const RequestSlot& slot, bool dispatched) {
  if (slot.kind != RequestKind::AcquireControlLease) {
    return dispatched ? LeaseState::Releasing : LeaseState::ReleaseQueued;
  }
  // A caller's acquisition without a lease id asks for a new lease; anything else extends or
  // renews the held one.
  if (!slot.internal && slot.params.lease_id == 0) {
    return dispatched ? LeaseState::Acquiring : LeaseState::AcquireQueued;
  }
  return dispatched ? LeaseState::Renewing : LeaseState::RenewQueued;
}

}  // namespace

SubmitResult Endpoint::acquireControlLease(std::uint32_t lease_ms, std::uint32_t timeout_ms) {
  if (lease_ms < 1 || lease_ms > kMaxTimeoutMs || timeout_ms < 1 || timeout_ms > kMaxTimeoutMs) {
    return SubmitResult{EndpointStatus::InvalidArgument, 0};
  }
  RequestParams p{};
  p.lease_ms = lease_ms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (lease_.state) {
      case LeaseState::None:
      case LeaseState::Expired:
      case LeaseState::Failed:
        p.lease_id = 0;
        break;
      case LeaseState::Held:
        p.lease_id = lease_.lease_id;  // an extension of the held lease
        break;
      default:
        return SubmitResult{EndpointStatus::WrongState, 0};
    }
  }
  return submit(RequestKind::AcquireControlLease, timeout_ms, p, false);
}

SubmitResult Endpoint::releaseControlLease(std::uint32_t timeout_ms) {
  if (timeout_ms < 1 || timeout_ms > kMaxTimeoutMs) {
    return SubmitResult{EndpointStatus::InvalidArgument, 0};
  }
  RequestParams p{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!leaseHeld(lease_.state) || lease_.lease_id == 0) {
      return SubmitResult{EndpointStatus::NoControlLease, 0};
    }
    p.lease_id = lease_.lease_id;
  }
  return submit(RequestKind::ReleaseControlLease, timeout_ms, p, false);
}

LeaseStatus Endpoint::leaseStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  LeaseStatus status{lease_.state, lease_.last_status, lease_.last_device_status, lease_.lease_id,
                     lease_.granted_ms};
  status.renewal_retrying = lease_.renewal_retrying;
  return status;
}

EndpointStatus Endpoint::currentLeaseId(std::uint64_t* lease_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return EndpointStatus::NotStarted;
  if (!leaseHeld(lease_.state) || lease_.lease_id == 0) return EndpointStatus::NoControlLease;
  if (lease_id != nullptr) *lease_id = lease_.lease_id;
  return EndpointStatus::Ok;
}

void Endpoint::leaseOnSubmit(const RequestSlot& slot) {
  lease_.state = leaseStateOf(slot, false);
  lease_.renewal_retry = false;
}

void Endpoint::leaseOnDispatch(const RequestSlot& slot) {
  lease_.state = leaseStateOf(slot, true);
}

// A renewal that got no answer (lost on the link, or the call could not be made) while the grant
// still runs is sent again: the device still holds the lease, and a single lost frame must not
// cost the host control. Only the expiry check, a refusal or an incomplete answer ends it.
bool Endpoint::retryRenewal(const RequestSlot& slot, std::uint32_t now) {
  if (!slot.internal || slot.kind != RequestKind::AcquireControlLease) return false;
  if (slot.result == EndpointStatus::DeviceRefused ||
      slot.result == EndpointStatus::InvalidResponse || slot.result == EndpointStatus::Closed) {
    return false;
  }
  if (lease_.state != LeaseState::Renewing || lease_.lease_id == 0) return false;
  if (qrv_tick_reached(lease_.expiry_tick, now)) {
    expireLease();  // no time left for another attempt: the grant ran out
    return true;
  }
  lease_.state = LeaseState::RenewQueued;
  lease_.last_status = slot.result;
  lease_.renewal_retry = true;
  lease_.renewal_retrying = true;
  // The next step at least a millisecond on, so that a link refusing at once is not spun on.
  lease_.renew_tick = qrv_tick_after(now, 1);
  return true;
}

void Endpoint::leaseOnSendFailure(const RequestSlot& slot, std::uint32_t now) {
  if (retryRenewal(slot, now)) return;
  lease_.renewal_retrying = false;
  lease_.last_status = slot.result;
  if (slot.kind == RequestKind::AcquireControlLease) {
    lease_.state = slot.params.lease_id == 0 ? LeaseState::Failed : LeaseState::Expired;
    lease_.lease_id = 0;
    lease_.granted_ms = 0;
  } else {
    // The release never reached the device, which may still hold the lease: keep its id on
    // record (the state alone already stops every use of it).
    lease_.state = LeaseState::Failed;
  }
}

// A lease request withdrawn before it went out leaves the lease as the device still has it: a
// held one held (its renewal falls due as before), a new one not acquired.
void Endpoint::leaseOnWithdraw(const RequestSlot& slot) {
  if (lease_.state != leaseStateOf(slot, false)) return;  // a later lease request took over
  lease_.renewal_retry = false;
  if (lease_.lease_id != 0) {
    lease_.state = LeaseState::Held;
  } else {
    lease_.state = LeaseState::Failed;
    lease_.last_status = EndpointStatus::WrongState;
  }
}

void Endpoint::leaseOnFinish(const RequestSlot& slot, std::uint64_t lease_id,
                             std::uint32_t granted_ms, std::uint32_t now) {
  lease_.renewal_retry = false;
  lease_.renewal_retrying = false;  // retryRenewal sets it again while the renewal fails
  if (slot.result == EndpointStatus::Ok) {
    if (slot.kind == RequestKind::AcquireControlLease) {
      lease_.state = LeaseState::Held;
      lease_.last_status = EndpointStatus::Ok;
      lease_.lease_id = lease_id;
      lease_.granted_ms = granted_ms;
      lease_.requested_ms = slot.params.lease_ms;
      // Renewal at half of the expiry as the clock can hold it: an unclamped half of a huge
      // grant would fall on the clamped expiry itself.
      const std::uint32_t reach = std::min(granted_ms, QRV_TICK_MAX_DISTANCE);
      lease_.renew_tick = qrv_tick_after(now, std::max<std::uint32_t>(reach / 2, 1));
      lease_.expiry_tick = qrv_tick_after(now, granted_ms);
      lease_.last_device_status = slot.device_status;
    } else {
      lease_ = LeaseBlock{};
      lease_.last_status = EndpointStatus::NoControlLease;
    }
    return;
  }
  if (retryRenewal(slot, now)) return;
  if (slot.kind == RequestKind::AcquireControlLease) {
    lease_.state = slot.state == RequestState::TimedOut ? LeaseState::Expired : LeaseState::Failed;
  } else {
    lease_.state = LeaseState::Failed;
  }
  lease_.last_status = slot.result;
  lease_.lease_id = 0;
  lease_.granted_ms = 0;
  lease_.last_device_status = slot.device_status;
}

void Endpoint::expireLease() {
  lease_.state = LeaseState::Expired;
  lease_.last_status = EndpointStatus::TimedOut;
  lease_.lease_id = 0;
  lease_.granted_ms = 0;
  lease_.renewal_retry = false;
  lease_.renewal_retrying = false;
}

bool Endpoint::checkLeaseExpiry(std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lease_.state != LeaseState::RenewQueued && lease_.state != LeaseState::Renewing) return false;
  if (!qrv_tick_reached(lease_.expiry_tick, now)) return false;
  expireLease();
  return true;
}

bool Endpoint::renewDueLease(std::uint32_t now) {
  RequestParams p{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool due = lease_.state == LeaseState::Held ||
                     (lease_.state == LeaseState::RenewQueued && lease_.renewal_retry);
    if (!due || lease_.lease_id == 0 || !qrv_tick_reached(lease_.renew_tick, now)) return false;
    p.lease_id = lease_.lease_id;
    p.lease_ms = lease_.requested_ms;
  }
  const SubmitResult r = submit(RequestKind::AcquireControlLease, p.lease_ms, p, true);
  return r.status == EndpointStatus::Ok;
}

std::uint32_t Endpoint::leaseDeadline(std::uint32_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (lease_.state) {
    case LeaseState::Held:
      return qrv_tick_until(lease_.renew_tick, now);
    case LeaseState::RenewQueued:
      if (lease_.renewal_retry) {
        return std::min(qrv_tick_until(lease_.renew_tick, now),
                        qrv_tick_until(lease_.expiry_tick, now));
      }
      return qrv_tick_until(lease_.expiry_tick, now);
    case LeaseState::Renewing:
      return qrv_tick_until(lease_.expiry_tick, now);
    default:
      return 0xFFFFFFFFu;
  }
}

}  // namespace quellor
