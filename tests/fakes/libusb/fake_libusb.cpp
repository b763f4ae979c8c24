/*
 * Stands in for libusb in tests: a single global World, guarded by one mutex, holds the fake bus
 * of plugged devices and every libusb object the code under test creates, and the extern "C"
 * libusb functions act on it. Tests drive the bus through the fakeusb controls (plug, unplug,
 * queue IN bytes, hold or release OUT transfers, inject one-shot or lasting errors), while each
 * libusb call checks its arguments and object lifetimes and records misuse as a violation string
 * instead of crashing. Submitted transfers wait in a queue in submit order and complete only
 * inside libusb_handle_events_timeout_completed, which delivers callbacks with the lock released.
 * stats() and violations() let a test check afterwards that nothing was leaked or misused.
 */
#include "tests/fakes/libusb/fake_libusb.h"

#include <libusb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

// The opaque libusb records, as this fake keeps them.
struct libusb_context {
  // One libusb_device per (bus device, generation), reused across lists as libusb does.
  std::map<std::pair<int, int>, libusb_device*> devices;
  bool interrupted = false;  // latched until the next event pass
};

// A device object as handed out by libusb_get_device_list; it belongs to one context and to one
// generation of a bus device, so after a replug it no longer matches the bus.
struct libusb_device {
  libusb_context* context = nullptr;
  int id = 0;
  int generation = 0;
  // Counts list entries not yet unreferenced plus open handles; calls that need a held device
  // reject it at zero or below.
  int refs = 0;
};

// An open handle; it keeps its device alive through one of the device's refs until libusb_close.
struct libusb_device_handle {
  libusb_device* device = nullptr;
  // Interface numbers this handle has claimed; stats() sums these sizes for the claims count.
  std::set<int> claimed;
};

namespace fakeusb {
namespace {

// One queued IN delivery. offset advances as transfers take bytes, so a chunk larger than a
// transfer is read across several completions; status is reported only by the transfer that takes
// its last byte.
struct InChunk {
  Bytes bytes;
  std::size_t offset = 0;
  int status = LIBUSB_TRANSFER_COMPLETED;
};

// The state of one plugged device, kept by id across unplug and replug until reset(); generation
// rises on each replug so older libusb_device objects and handles count as gone.
struct BusDevice {
  DeviceSpec spec;
  bool present = true;
  bool staleIo = false;  // left the bus without telling its open handles
  int generation = 0;
  // IN or OUT endpoint addresses that complete their transfers with STALL until libusb_clear_halt
  // removes them.
  std::set<std::uint8_t> halted;
  bool holdIn = false;
  std::deque<InChunk> in;
  bool holdOut = false;
  bool holdZeroLength = false;
  // When 0 or more, each OUT completion reports at most this many bytes; -1 leaves lengths whole.
  int shortNext = -1;
  // Every completed OUT write as the device received it (after shortening), in completion order.
  std::vector<Bytes> writes;
  // The requested length of each submitted IN transfer, for tests that check buffer sizes.
  std::vector<int> inLengths;
  BytesFn peer;
  std::map<int, libusb_device_handle*> claims;  // interface number -> handle (this generation)
};

// Per-transfer bookkeeping, kept from alloc until free; the flags are reset at each completion and
// each submit.
struct TransferInfo {
  bool pending = false;
  bool cancelled = false;
  bool released = false;  // a held OUT transfer let go by releaseOut
  int releaseStatus = 0;
  // -1 keeps the transfer's own length; 0 or more caps actual_length at that value.
  int releaseLength = -1;
  libusb_context* context = nullptr;
  int device = 0;
  int generation = 0;
};

// Owns everything one config descriptor points into. The deques keep earlier vectors in place as
// more are appended, so the data() pointers stored in the descriptors stay valid.
struct ConfigStorage {
  libusb_config_descriptor desc{};
  std::vector<libusb_interface> interfaces;
  std::deque<std::vector<libusb_interface_descriptor>> alternates;
  std::deque<std::vector<libusb_endpoint_descriptor>> endpoints;
};

// A completion collected under the lock and delivered after it is released, so callbacks and the
// peer may call back into the fake.
struct Done {
  libusb_transfer* transfer;
  int status;
  int actual;
  BytesFn peer;
  Bytes toPeer;
};

// All fake state; every member is read and written only with m held.
struct World {
  std::mutex m;
  // Wakes an event pass waiting in libusb_handle_events_timeout_completed whenever something may
  // have become ready.
  std::condition_variable cv;
  std::map<int, BusDevice> devices;
  int nextId = 1;
  // Raised by each reset(); functions returned by connectPeer capture it and do nothing once it
  // has moved on.
  std::uint64_t epoch = 0;
  std::set<libusb_context*> contexts;
  std::set<libusb_device_handle*> handles;
  std::map<libusb_transfer*, TransferInfo> transfers;
  // Transfers waiting to complete; collectReady scans them front to back so completions keep
  // submit order within an event pass.
  std::deque<libusb_transfer*> pending;  // submit order
  std::set<libusb_device**> lists;
  // Keyed by the descriptor address handed to the caller, which stays valid because the storage
  // lives behind a unique_ptr.
  std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> configs;
  // nextInit, nextList, nextEvents, nextAlloc and nextSubmit are one-shot failures cleared when
  // used; eventsFail lasts until reset() or a new failHandleEvents value.
  int nextInit = 0;
  bool throwInit = false;
  int nextList = 0;
  int nextEvents = 0;
  int eventsFail = 0;
  bool nextAlloc = false;
  std::map<std::uint8_t, int> nextSubmit;
  std::function<void(std::uint8_t)> submitHook;
  std::function<void()> eventHook;
  // Cumulative counters (submits, cancels, callbacks and so on); stats() overwrites the
  // live-object counts from the containers.
  Stats counts;
  std::vector<std::string> violations;
};

// Never destroyed: threads of a failing test may still call in while the process exits.
World& world() {
  static World* w = new World;
  return *w;
}

// Callers hold w.m.
void violation(World& w, const char* what) {
  w.violations.emplace_back(what);
}

// True when the id is unknown, unplugged, or replugged since the libusb_device was made, so a
// device from before a replug never reaches the new generation.
bool gone(const World& w, int id, int generation) {
  const auto it = w.devices.find(id);
  return it == w.devices.end() || !it->second.present || it->second.generation != generation;
}

BusDevice* busOf(World& w, int id) {
  const auto it = w.devices.find(id);
  return it == w.devices.end() ? nullptr : &it->second;
}

// A handle of a device that left the bus without telling it (unplugAsIoErrors).
bool stale(World& w, int id, int generation) {
  const BusDevice* bus = busOf(w, id);
  return bus != nullptr && !bus->present && bus->staleIo && bus->generation == generation;
}

// Checks the device was made by a live context and is still the object that context stores for its
// key, so deleted or foreign pointers are rejected.
bool deviceKnown(const World& w, const libusb_device* d) {
  return d != nullptr && w.contexts.count(d->context) != 0 &&
         d->context->devices.count({d->id, d->generation}) != 0 &&
         d->context->devices.at({d->id, d->generation}) == d;
}

// Only alternate setting 0 counts, so an endpoint that appears only in another alternate is
// treated as not claimed.
const EndpointSpec* findEndpoint(const DeviceSpec& spec, int interface, std::uint8_t address) {
  for (const auto& i : spec.interfaces) {
    if (i.number != interface || i.alternate != 0) continue;
    for (const auto& e : i.endpoints) {
      if (e.address == address) return &e;
    }
  }
  return nullptr;
}

// Under the lock: an IN transfer takes the device's queued bytes, if any.
bool takeIn(BusDevice& bus, libusb_transfer* t, Done* out) {
  // Returns false with an empty queue so the IN transfer stays pending.
  if (bus.in.empty()) return false;
  InChunk& chunk = bus.in.front();
  const std::size_t avail = chunk.bytes.size() - chunk.offset;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(t->length), avail);
  // The max packet size of the matching endpoint, searching all interfaces and keeping the last
  // match; 512 if none matches.
  std::uint16_t packet = 512;
  for (const auto& i : bus.spec.interfaces) {
    for (const auto& e : i.endpoints) {
      if (e.address == t->endpoint) packet = e.maxPacket;
    }
  }
  bool overflow = false;
  // Example with packet 512 and a 2000-byte chunk: a 1000-byte transfer gets 512 bytes and
  // OVERFLOW, and 1024 bytes are consumed; a 1024-byte transfer gets 1024 with COMPLETED and 976
  // bytes stay queued.
  if (avail > static_cast<std::size_t>(t->length) && packet != 0 && t->length % packet != 0) {
    // The device sends whole packets: one that does not fit overflows, and is lost.
    n = static_cast<std::size_t>(t->length / packet) * packet;
    overflow = true;
  }
  if (n > 0) std::memcpy(t->buffer, chunk.bytes.data() + chunk.offset, n);
  chunk.offset += n;
  // The overflowing packet is consumed too, capped at what is left in the chunk.
  if (overflow) chunk.offset += std::min<std::size_t>(packet, chunk.bytes.size() - chunk.offset);
  out->actual = static_cast<int>(n);
  out->status = overflow ? LIBUSB_TRANSFER_OVERFLOW : LIBUSB_TRANSFER_COMPLETED;
  // Only a fully consumed chunk is dropped, and its injected status replaces COMPLETED unless this
  // transfer overflowed.
  if (chunk.offset >= chunk.bytes.size()) {
    if (!overflow) out->status = chunk.status;
    bus.in.pop_front();
  }
  return true;
}

// Under the lock: what the transfer completes with now, if it is ready.
bool readyCompletion(World& w, libusb_transfer* t, TransferInfo& info, Done* out) {
  *out = Done{t, LIBUSB_TRANSFER_COMPLETED, 0, nullptr, {}};
  // The endpoint direction bit decides IN or OUT handling throughout.
  const bool in = (t->endpoint & LIBUSB_ENDPOINT_IN) != 0;
  // Cancellation wins over every other outcome, including a gone device or a halted endpoint.
  if (info.cancelled) {
    // Bytes that arrived while the transfer was held stay with it.
    BusDevice* bus = busOf(w, info.device);
    if (in && bus != nullptr && bus->holdIn && !gone(w, info.device, info.generation)) {
      takeIn(*bus, t, out);
    }
    out->status = LIBUSB_TRANSFER_CANCELLED;
    return true;
  }
  // An unplugAsIoErrors device fails transfers with ERROR; a plain unplug or a replug gives
  // NO_DEVICE.
  if (gone(w, info.device, info.generation)) {
    out->status =
        stale(w, info.device, info.generation) ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_NO_DEVICE;
    return true;
  }
  BusDevice& bus = w.devices.at(info.device);
  if (bus.halted.count(t->endpoint) != 0) {
    out->status = LIBUSB_TRANSFER_STALL;
    return true;
  }
  // IN transfers stay pending while held or while nothing is queued.
  if (in) return !bus.holdIn && takeIn(bus, t, out);
  // A held OUT transfer stays pending until releaseOut marks it; holdZeroLength holds only
  // zero-length writes.
  if ((bus.holdOut || (bus.holdZeroLength && t->length == 0)) && !info.released) return false;
  int actual = t->length;
  // A released transfer uses the status and length given to releaseOut; shortNext does not apply
  // then.
  if (info.released) {
    out->status = info.releaseStatus;
    if (info.releaseLength >= 0) actual = std::min(actual, info.releaseLength);
  } else if (bus.shortNext >= 0) {
    actual = std::min(actual, bus.shortNext);
  }
  out->actual = actual;
  // The device receives only the first actual bytes; for example a 100-byte write with shortNext
  // 40 records 40 bytes and reports actual_length 40.
  Bytes taken(t->buffer, t->buffer + actual);
  bus.writes.push_back(taken);
  // Empty writes are recorded but not passed to the peer.
  if (bus.peer && actual > 0) {
    out->peer = bus.peer;
    out->toPeer = std::move(taken);
  }
  return true;
}

// Collects the completions of one context, removing each from the queue; transfers of other
// contexts and not-ready ones keep their places.
std::vector<Done> collectReady(World& w, libusb_context* ctx) {
  std::vector<Done> done;
  for (auto it = w.pending.begin(); it != w.pending.end();) {
    TransferInfo& info = w.transfers.at(*it);
    Done d{};
    if (info.context == ctx && readyCompletion(w, *it, info, &d)) {
      // Clearing the flags lets the callback resubmit the same transfer.
      info.pending = false;
      info.cancelled = false;
      info.released = false;
      done.push_back(std::move(d));
      it = w.pending.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

// Builds a descriptor tree with one libusb_interface per distinct interface number, in the order
// numbers first appear in the spec, each listing its alternates in spec order.
void buildConfig(const DeviceSpec& spec, ConfigStorage* s) {
  std::vector<int> numbers;
  for (const auto& i : spec.interfaces) {
    if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end()) {
      numbers.push_back(i.number);
    }
  }
  for (int number : numbers) {
    // The endpoints vector is filled completely before its data() is stored, and the alternates
    // are finished before interfaces point at them.
    auto& alts = s->alternates.emplace_back();
    for (const auto& i : spec.interfaces) {
      if (i.number != number) continue;
      auto& eps = s->endpoints.emplace_back();
      for (const auto& e : i.endpoints) {
        libusb_endpoint_descriptor d{};
        d.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        d.bDescriptorType = LIBUSB_DT_ENDPOINT;
        d.bEndpointAddress = e.address;
        d.bmAttributes = e.attributes;
        d.wMaxPacketSize = e.maxPacket;
        eps.push_back(d);
      }
      libusb_interface_descriptor a{};
      a.bLength = LIBUSB_DT_INTERFACE_SIZE;
      a.bDescriptorType = LIBUSB_DT_INTERFACE;
      a.bInterfaceNumber = i.number;
      a.bAlternateSetting = i.alternate;
      a.bNumEndpoints = static_cast<std::uint8_t>(eps.size());
      a.endpoint = eps.data();
      alts.push_back(a);
    }
  }
  for (auto& alts : s->alternates) {
    libusb_interface iface{};
    iface.altsetting = alts.data();
    iface.num_altsetting = static_cast<int>(alts.size());
    s->interfaces.push_back(iface);
  }
  s->desc.bLength = LIBUSB_DT_CONFIG_SIZE;
  s->desc.bDescriptorType = LIBUSB_DT_CONFIG;
  s->desc.bNumInterfaces = static_cast<std::uint8_t>(s->interfaces.size());
  // A single configuration, numbered 1, matching bNumConfigurations in the device descriptor.
  s->desc.bConfigurationValue = 1;
  s->desc.interface = s->interfaces.data();
}

}  // namespace

// Clears the bus, injected failures, hooks, counters and violations, but not contexts, handles,
// transfers or lists; nextId keeps counting so ids are never reused across tests.
void reset() {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.devices.clear();
  ++w.epoch;
  w.nextInit = w.nextList = w.nextEvents = w.eventsFail = 0;
  w.throwInit = false;
  w.nextAlloc = false;
  w.nextSubmit.clear();
  w.submitHook = nullptr;
  w.eventHook = nullptr;
  w.counts = Stats{};
  w.violations.clear();
  // Recorded after the clear so the test now starting sees it.
  if (!w.contexts.empty()) violation(w, "reset while libusb contexts are alive");
  w.cv.notify_all();
}

DeviceId plug(const DeviceSpec& spec) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  // Ids start at 1 and rise by one per plug.
  const int id = w.nextId++;
  w.devices[id].spec = spec;
  w.cv.notify_all();
  return id;
}

// Pending transfers of the device complete with NO_DEVICE at the next event pass; queued IN bytes
// are dropped and claims forgotten.
void unplug(DeviceId device) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) {
    bus->present = false;
    bus->staleIo = false;
    bus->claims.clear();
    bus->in.clear();
  }
  w.cv.notify_all();
}

// Like unplug, but open handles keep accepting submits, transfers fail with ERROR, and
// libusb_clear_halt returns IO.
void unplugAsIoErrors(DeviceId device) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) {
    bus->present = false;
    bus->staleIo = true;
    bus->claims.clear();
    bus->in.clear();
  }
  w.cv.notify_all();
}

// Brings the device back as a new generation: existing handles and device objects stay gone, so
// the code must list and open it again; halts and claims start empty, and an address of 0 keeps
// the old one.
void replug(DeviceId device, std::uint8_t new_address) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) {
    bus->present = true;
    bus->staleIo = false;
    bus->halted.clear();
    ++bus->generation;
    bus->claims.clear();
    if (new_address != 0) bus->spec.deviceAddress = new_address;
  }
  w.cv.notify_all();
}

// The change runs with the lock held, so it must not call other fakeusb functions or libusb
// functions.
void edit(DeviceId device, const std::function<void(DeviceSpec&)>& change) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) change(bus->spec);
}

void failNextInit(int code) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.nextInit = code;
}

void throwOnNextInit() {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.throwInit = true;
}

void failNextDeviceList(int code) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.nextList = code;
}

// Only the next event pass fails with this code; the notify wakes a pass already waiting so the
// code is seen without waiting out the timeout.
void failNextHandleEvents(int code) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.nextEvents = code;
  w.cv.notify_all();
}

// Every event pass fails with this code until it is set back to 0 or reset() runs.
void failHandleEvents(int code) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.eventsFail = code;
  w.cv.notify_all();
}

void failNextAlloc() {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.nextAlloc = true;
}

// The next submit to this endpoint returns code without queuing the transfer; one entry per
// endpoint, cleared when used.
void failNextSubmit(std::uint8_t endpoint, int code) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.nextSubmit[endpoint] = code;
}

// Runs outside the lock at the start of each submit, before any check, so the hook may call the
// fake.
void setSubmitHook(std::function<void(std::uint8_t)> hook) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.submitHook = std::move(hook);
}

// Runs outside the lock at the start of each event pass.
void setEventHook(std::function<void()> hook) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  w.eventHook = std::move(hook);
}

// Ignored for unknown or unplugged devices; status is what the transfer that drains this chunk
// completes with.
void queueIn(DeviceId device, const Bytes& bytes, int status) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  BusDevice* bus = busOf(w, device);
  if (bus == nullptr || !bus->present) return;
  bus->in.push_back(InChunk{bytes, 0, status});
  w.cv.notify_all();
}

// Bytes queued but not yet taken by any transfer, summed over all chunks.
std::size_t pendingInBytes(DeviceId device) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  std::size_t n = 0;
  if (BusDevice* bus = busOf(w, device)) {
    for (const auto& c : bus->in) n += c.bytes.size() - c.offset;
  }
  return n;
}

// Only pending and later transfers to this endpoint see the stall; libusb_clear_halt or replug
// clears it.
void halt(DeviceId device, std::uint8_t endpoint) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) bus->halted.insert(endpoint);
  w.cv.notify_all();
}

void holdIn(DeviceId device, bool hold) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) bus->holdIn = hold;
  w.cv.notify_all();
}

void holdOut(DeviceId device, bool hold) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) bus->holdOut = hold;
  w.cv.notify_all();
}

void holdZeroLengthOut(DeviceId device, bool hold) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) bus->holdZeroLength = hold;
  w.cv.notify_all();
}

// Marks the first pending OUT transfer of the device, in submit order, that is not already
// released; it completes at the next event pass. Returns false when there is none.
bool releaseOut(DeviceId device, int status, int actual_length) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  for (libusb_transfer* t : w.pending) {
    TransferInfo& info = w.transfers.at(t);
    if (info.device != device || (t->endpoint & LIBUSB_ENDPOINT_IN) != 0 || info.released) {
      continue;
    }
    info.released = true;
    info.releaseStatus = status;
    info.releaseLength = actual_length;
    w.cv.notify_all();
    return true;
  }
  return false;
}

// Counts pending OUT transfers not yet released, whether or not a hold is what keeps them pending.
std::size_t heldOutCount(DeviceId device) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  std::size_t n = 0;
  for (libusb_transfer* t : w.pending) {
    const TransferInfo& info = w.transfers.at(t);
    if (info.device == device && (t->endpoint & LIBUSB_ENDPOINT_IN) == 0 && !info.released) ++n;
  }
  return n;
}

// Stays in force for every later OUT completion until changed; -1 turns it off.
void shortenOut(DeviceId device, int actual_length) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) bus->shortNext = actual_length;
}

std::vector<Bytes> writes(DeviceId device) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  BusDevice* bus = busOf(w, device);
  return bus == nullptr ? std::vector<Bytes>{} : bus->writes;
}

std::vector<int> inSubmitLengths(DeviceId device) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  BusDevice* bus = busOf(w, device);
  return bus == nullptr ? std::vector<int>{} : bus->inLengths;
}

// from_host receives each nonempty OUT write; the returned function lets the peer answer by
// queuing IN bytes as a COMPLETED chunk.
BytesFn connectPeer(DeviceId device, BytesFn from_host) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (BusDevice* bus = busOf(w, device)) bus->peer = std::move(from_host);
  const std::uint64_t epoch = w.epoch;
  // Takes the lock itself; that is allowed inside from_host because event passes call the peer
  // with the lock released.
  return [device, epoch](const std::uint8_t* data, std::size_t length) {
    World& ww = world();
    const std::lock_guard<std::mutex> lk(ww.m);
    BusDevice* bus = busOf(ww, device);
    // After reset() the epoch differs, so a peer left from an earlier test cannot queue into a new
    // device with the same id.
    if (ww.epoch != epoch || bus == nullptr || !bus->present || length == 0) return;
    bus->in.push_back(InChunk{Bytes(data, data + length), 0, LIBUSB_TRANSFER_COMPLETED});
    ww.cv.notify_all();
  };
}

// The container sizes give what is still alive; deviceRefs and claims are summed across live
// contexts and open handles.
Stats stats() {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  Stats s = w.counts;
  s.contexts = static_cast<int>(w.contexts.size());
  s.handles = static_cast<int>(w.handles.size());
  s.transfers = static_cast<int>(w.transfers.size());
  s.pending = static_cast<int>(w.pending.size());
  s.lists = static_cast<int>(w.lists.size());
  s.configs = static_cast<int>(w.configs.size());
  for (const libusb_context* c : w.contexts) {
    for (const auto& [key, d] : c->devices) s.deviceRefs += d->refs;
  }
  for (const libusb_device_handle* h : w.handles) s.claims += static_cast<int>(h->claimed.size());
  return s;
}

std::vector<std::string> violations() {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  return w.violations;
}

}  // namespace fakeusb

// ---- the libusb functions ---------------------------------------------------------------------

using fakeusb::World;
using fakeusb::world;

extern "C" {

// Only private contexts are supported; the injected failures are checked after the argument check,
// so a null ctx still counts as misuse.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (ctx == nullptr) {
    fakeusb::violation(w, "libusb_init on the default context");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (w.throwInit) {
    w.throwInit = false;
    // One-shot, for code that must survive an exception from init.
    throw std::bad_alloc();
  }
  if (w.nextInit != 0) {
    const int rc = w.nextInit;
    w.nextInit = 0;
    return rc;
  }
  auto* c = new libusb_context;
  w.contexts.insert(c);
  *ctx = c;
  return LIBUSB_SUCCESS;
}

#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x0100010A
// Options are not modelled; any given are reported and otherwise ignored.
int LIBUSB_CALL libusb_init_context(libusb_context** ctx, const struct libusb_init_option[],
                                    int num_options) {
  if (num_options != 0) {
    World& w = world();
    const std::lock_guard<std::mutex> lock(w.m);
    fakeusb::violation(w, "libusb_init_context with options");
  }
  return libusb_init(ctx);
}
#endif

// Misuse is reported but cleaned up where it can be: pending transfers of the context are dropped
// without callbacks.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.contexts.count(ctx) == 0) {
    fakeusb::violation(w, "libusb_exit of an unknown context");
    return;
  }
  for (auto* h : w.handles) {
    if (h->device->context == ctx) fakeusb::violation(w, "libusb_exit with a handle open");
  }
  for (auto it = w.pending.begin(); it != w.pending.end();) {
    if (w.transfers.at(*it).context == ctx) {
      fakeusb::violation(w, "libusb_exit with a transfer pending");
      w.transfers.at(*it).pending = false;
      it = w.pending.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [key, d] : ctx->devices) {
    if (d->refs != 0) fakeusb::violation(w, "libusb_exit with a device still referenced");
  }
  // Handles left open are reported above; their devices stay so that later calls stay safe.
  bool in_use = false;
  for (auto* h : w.handles) in_use = in_use || h->device->context == ctx;
  // With a handle still open the context and its devices are kept, so it stays in stats().contexts
  // and the test fails on it.
  if (!in_use) {
    for (auto& [key, d] : ctx->devices) delete d;
    w.contexts.erase(ctx);
    delete ctx;
  }
  w.cv.notify_all();
}

// Lists present devices in id order, reusing the context's object for each (id, generation) and
// adding one ref per listing; the array is null-terminated and its count returned.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (ctx == nullptr || w.contexts.count(ctx) == 0 || list == nullptr) {
    fakeusb::violation(w, "libusb_get_device_list without a private context");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (w.nextList != 0) {
    const int rc = w.nextList;
    w.nextList = 0;
    return rc;
  }
  std::vector<libusb_device*> found;
  for (auto& [id, bus] : w.devices) {
    if (!bus.present) continue;
    libusb_device*& d = ctx->devices[{id, bus.generation}];
    if (d == nullptr) d = new libusb_device{ctx, id, bus.generation, 0};
    ++d->refs;
    found.push_back(d);
  }
  auto** out = new libusb_device*[found.size() + 1];
  std::copy(found.begin(), found.end(), out);
  out[found.size()] = nullptr;
  w.lists.insert(out);
  *list = out;
  return static_cast<ssize_t>(found.size());
}

// Walks to the null terminator, removing the ref each listed device got; freeing without
// unreferencing is reported and leaves the refs counted.
void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) return;
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.lists.erase(list) == 0) {
    fakeusb::violation(w, "libusb_free_device_list of an unknown list");
    return;
  }
  if (unref_devices != 0) {
    for (libusb_device** d = list; *d != nullptr; ++d) {
      if (--(*d)->refs < 0) fakeusb::violation(w, "device unreferenced below zero");
    }
  } else {
    fakeusb::violation(w, "libusb_free_device_list without unreferencing the devices");
  }
  delete[] list;
}

// Answered from the spec while the bus entry exists, even after unplug; string indices 1, 2 and 3
// are set only for nonempty strings and match libusb_get_string_descriptor_ascii.
int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev,
                                             struct libusb_device_descriptor* desc) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (!fakeusb::deviceKnown(w, dev) || dev->refs <= 0 || desc == nullptr) {
    fakeusb::violation(w, "libusb_get_device_descriptor on a device not held");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  if (bus == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (bus->spec.descriptorError != 0) return bus->spec.descriptorError;
  *desc = libusb_device_descriptor{};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = bus->spec.vendorId;
  desc->idProduct = bus->spec.productId;
  desc->iManufacturer = bus->spec.manufacturer.empty() ? 0 : 1;
  desc->iProduct = bus->spec.product.empty() ? 0 : 2;
  desc->iSerialNumber = bus->spec.serialNumber.empty() ? 0 : 3;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

// No validity check: an unknown device or null gives 0.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  const fakeusb::BusDevice* bus = dev == nullptr ? nullptr : fakeusb::busOf(w, dev->id);
  return bus == nullptr ? 0 : bus->spec.busNumber;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  const fakeusb::BusDevice* bus = dev == nullptr ? nullptr : fakeusb::busOf(w, dev->id);
  return bus == nullptr ? 0 : bus->spec.deviceAddress;
}

// Returns the number of ports copied, or OVERFLOW when the path is longer than the buffer.
int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers,
                                        int port_numbers_len) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (!fakeusb::deviceKnown(w, dev) || port_numbers == nullptr || port_numbers_len <= 0) {
    fakeusb::violation(w, "libusb_get_port_numbers with bad arguments");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  if (bus == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (bus->spec.portError != 0) return bus->spec.portError;
  const auto& path = bus->spec.portPath;
  if (path.size() > static_cast<std::size_t>(port_numbers_len)) return LIBUSB_ERROR_OVERFLOW;
  std::copy(path.begin(), path.end(), port_numbers);
  return static_cast<int>(path.size());
}

// The handle adds a ref, so the device stays valid after its list is freed; libusb_close takes it
// back.
int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (!fakeusb::deviceKnown(w, dev) || dev->refs <= 0 || dev_handle == nullptr) {
    fakeusb::violation(w, "libusb_open on a device not held");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (fakeusb::gone(w, dev->id, dev->generation)) return LIBUSB_ERROR_NO_DEVICE;
  const fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  if (bus->spec.openError != 0) return bus->spec.openError;
  auto* h = new libusb_device_handle;
  h->device = dev;
  ++dev->refs;
  w.handles.insert(h);
  *dev_handle = h;
  return LIBUSB_SUCCESS;
}

// Closing also drops the bus claims held through this handle, so another handle can claim those
// interfaces.
void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
  if (dev_handle == nullptr) return;
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.handles.erase(dev_handle) == 0) {
    fakeusb::violation(w, "libusb_close of an unknown handle");
    return;
  }
  // As libusb does: transfers still pending on the handle are dropped, their callbacks never run.
  for (auto it = w.pending.begin(); it != w.pending.end();) {
    if ((*it)->dev_handle != dev_handle) {
      ++it;
      continue;
    }
    // Resetting the info clears pending, so freeing the transfer afterwards is not reported.
    w.transfers.at(*it) = fakeusb::TransferInfo{};
    ++w.counts.dropped;
    it = w.pending.erase(it);
  }
  libusb_device* dev = dev_handle->device;
  if (fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id)) {
    for (auto it = bus->claims.begin(); it != bus->claims.end();) {
      it = it->second == dev_handle ? bus->claims.erase(it) : std::next(it);
    }
  }
  --dev->refs;
  delete dev_handle;
}

// Copies at most length - 1 characters and a terminator, replacing bytes of 0x80 and above with
// '?'; for example "abcdef" with length 4 gives "abc" and returns 3.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle,
                                                   uint8_t desc_index, unsigned char* data,
                                                   int length) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.handles.count(dev_handle) == 0 || data == nullptr || length <= 0) {
    fakeusb::violation(w, "libusb_get_string_descriptor_ascii with bad arguments");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const libusb_device* dev = dev_handle->device;
  if (fakeusb::gone(w, dev->id, dev->generation)) return LIBUSB_ERROR_NO_DEVICE;
  const fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  if (bus->spec.stringError != 0) return bus->spec.stringError;
  const std::string* s = desc_index == 1   ? &bus->spec.manufacturer
                         : desc_index == 2 ? &bus->spec.product
                         : desc_index == 3 ? &bus->spec.serialNumber
                                           : nullptr;
  // Indices other than 1 to 3, or an empty string, fail as the device would.
  if (s == nullptr || s->empty()) return LIBUSB_ERROR_PIPE;  // the device stalls the request
  const int n = std::min<int>(static_cast<int>(s->size()), length - 1);
  for (int i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>((*s)[static_cast<std::size_t>(i)]);
    data[i] = c < 0x80 ? c : '?';
  }
  data[n] = 0;
  return n;
}

// Each call builds a fresh tree that stays counted in stats().configs until
// libusb_free_config_descriptor.
int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev,
                                                    struct libusb_config_descriptor** config) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (!fakeusb::deviceKnown(w, dev) || dev->refs <= 0 || config == nullptr) {
    fakeusb::violation(w, "libusb_get_active_config_descriptor on a device not held");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  if (bus == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (bus->spec.configError != 0) return bus->spec.configError;
  auto storage = std::make_unique<fakeusb::ConfigStorage>();
  fakeusb::buildConfig(bus->spec, storage.get());
  *config = &storage->desc;
  w.configs[&storage->desc] = std::move(storage);
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  if (config == nullptr) return;
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.configs.erase(config) == 0) {
    fakeusb::violation(w, "libusb_free_config_descriptor of an unknown descriptor");
  }
}

// Any interface number in the spec may be claimed, whatever its alternate; a second claim by the
// same handle succeeds, while another handle gets BUSY.
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.handles.count(dev_handle) == 0) {
    fakeusb::violation(w, "libusb_claim_interface on an unknown handle");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  const libusb_device* dev = dev_handle->device;
  if (fakeusb::gone(w, dev->id, dev->generation)) return LIBUSB_ERROR_NO_DEVICE;
  fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  if (bus->spec.claimError != 0) return bus->spec.claimError;
  const bool exists = std::any_of(bus->spec.interfaces.begin(), bus->spec.interfaces.end(),
                                  [&](const auto& i) { return i.number == interface_number; });
  if (!exists) return LIBUSB_ERROR_NOT_FOUND;
  const auto it = bus->claims.find(interface_number);
  if (it != bus->claims.end() && it->second != dev_handle) return LIBUSB_ERROR_BUSY;
  bus->claims[interface_number] = dev_handle;
  dev_handle->claimed.insert(interface_number);
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.handles.count(dev_handle) == 0) {
    fakeusb::violation(w, "libusb_release_interface on an unknown handle");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // The handle forgets the claim first, so even on a gone device it no longer counts toward
  // stats().claims.
  if (dev_handle->claimed.erase(interface_number) == 0) return LIBUSB_ERROR_NOT_FOUND;
  const libusb_device* dev = dev_handle->device;
  // Unplug and replug already cleared the bus claims, so there is nothing left to remove.
  if (fakeusb::gone(w, dev->id, dev->generation)) return LIBUSB_ERROR_NO_DEVICE;
  fakeusb::busOf(w, dev->id)->claims.erase(interface_number);
  return LIBUSB_SUCCESS;
}

// Zero-filled, with room for the iso packet descriptors after the struct; the next failNextAlloc
// makes one call return null.
struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.nextAlloc) {
    w.nextAlloc = false;
    return nullptr;
  }
  const std::size_t iso = iso_packets > 0 ? static_cast<std::size_t>(iso_packets) : 0;
  auto* t = static_cast<libusb_transfer*>(
      std::calloc(1, sizeof(libusb_transfer) + iso * sizeof(libusb_iso_packet_descriptor)));
  if (t == nullptr) return nullptr;
  t->num_iso_packets = iso_packets;
  w.transfers[t] = fakeusb::TransferInfo{};
  return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
  if (transfer == nullptr) return;
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  const auto it = w.transfers.find(transfer);
  if (it == w.transfers.end()) {
    fakeusb::violation(w, "libusb_free_transfer of an unknown transfer");
    return;
  }
  // A pending transfer is reported and taken out of the queue so no later event pass touches freed
  // memory.
  if (it->second.pending) {
    fakeusb::violation(w, "libusb_free_transfer of a pending transfer");
    w.pending.erase(std::find(w.pending.begin(), w.pending.end(), transfer));
  }
  w.transfers.erase(it);
  std::free(transfer);
}

// The submit hook runs outside the lock before any check, so it can change the bus or inject
// failures that this same submit then sees.
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
  World& w = world();
  std::function<void(std::uint8_t)> hook;
  {
    const std::lock_guard<std::mutex> lock(w.m);
    hook = w.submitHook;
  }
  if (hook && transfer != nullptr) hook(transfer->endpoint);
  const std::lock_guard<std::mutex> lock(w.m);
  const auto it = w.transfers.find(transfer);
  if (it == w.transfers.end()) {
    fakeusb::violation(w, "libusb_submit_transfer of an unknown transfer");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  fakeusb::TransferInfo& info = it->second;
  if (info.pending) {
    fakeusb::violation(w, "libusb_submit_transfer of a pending transfer");
    return LIBUSB_ERROR_BUSY;
  }
  libusb_device_handle* h = transfer->dev_handle;
  if (w.handles.count(h) == 0) {
    fakeusb::violation(w, "libusb_submit_transfer without an open handle");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Only bulk transfers with a callback, a non-negative length and a buffer when length is above 0
  // are accepted.
  if (transfer->type != LIBUSB_TRANSFER_TYPE_BULK || transfer->length < 0 ||
      (transfer->length > 0 && transfer->buffer == nullptr) || transfer->callback == nullptr) {
    fakeusb::violation(w, "libusb_submit_transfer of a malformed bulk transfer");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // The injected failure comes after the argument checks, so a malformed submit is still reported
  // even when a failure is armed.
  const auto failure = w.nextSubmit.find(transfer->endpoint);
  if (failure != w.nextSubmit.end()) {
    const int rc = failure->second;
    w.nextSubmit.erase(failure);
    return rc;
  }
  const libusb_device* dev = h->device;
  // A stale handle takes the transfer and fails it with ERROR at the next event pass.
  if (fakeusb::gone(w, dev->id, dev->generation) && !fakeusb::stale(w, dev->id, dev->generation)) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  fakeusb::BusDevice* bus = fakeusb::busOf(w, dev->id);
  // The endpoint must be in alternate 0 of an interface this handle has claimed.
  bool claimed = false;
  for (int i : h->claimed) {
    claimed = claimed || fakeusb::findEndpoint(bus->spec, i, transfer->endpoint) != nullptr;
  }
  if (!claimed) {
    fakeusb::violation(w, "libusb_submit_transfer to an endpoint of no claimed interface");
    return LIBUSB_ERROR_NOT_FOUND;
  }
  // A fresh info drops cancellation and release flags left from an earlier round of the same
  // transfer.
  info = fakeusb::TransferInfo{};
  info.pending = true;
  info.context = dev->context;
  info.device = dev->id;
  info.generation = dev->generation;
  if ((transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0) bus->inLengths.push_back(transfer->length);
  w.pending.push_back(transfer);
  ++w.counts.submits;
  w.cv.notify_all();
  return LIBUSB_SUCCESS;
}

// Only marks the transfer; it completes with CANCELLED at the next event pass of its context. A
// second cancel, or one on a transfer not pending, gives NOT_FOUND.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  const auto it = w.transfers.find(transfer);
  if (it == w.transfers.end()) {
    fakeusb::violation(w, "libusb_cancel_transfer of an unknown transfer");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  if (!it->second.pending || it->second.cancelled) return LIBUSB_ERROR_NOT_FOUND;
  it->second.cancelled = true;
  ++w.counts.cancels;
  w.cv.notify_all();
  return LIBUSB_SUCCESS;
}

// Returns after delivering the first nonempty batch of completions, on an interrupt, when
// *completed is nonzero, or at the timeout from tv.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
  World& w = world();
  std::function<void()> hook;
  {
    const std::lock_guard<std::mutex> lock(w.m);
    hook = w.eventHook;
  }
  if (hook) hook();
  std::unique_lock<std::mutex> lock(w.m);
  if (ctx == nullptr || w.contexts.count(ctx) == 0 || tv == nullptr) {
    fakeusb::violation(w, "libusb_handle_events_timeout_completed without a private context");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Counted before the injected failures, so failing passes are counted too.
  ++w.counts.eventPasses;
  if (w.nextEvents != 0) {
    const int rc = w.nextEvents;
    w.nextEvents = 0;
    return rc;
  }
  if (w.eventsFail != 0) return w.eventsFail;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tv->tv_sec) +
                        std::chrono::microseconds(tv->tv_usec);
  bool timed_out = false;
  for (;;) {
    // Checked before the interrupt latch, so a pass with completions returns them and leaves the
    // interrupt for the next pass.
    std::vector<fakeusb::Done> done = fakeusb::collectReady(w, ctx);
    if (!done.empty()) {
      w.counts.callbacks += done.size();
      // Callbacks run unlocked so they can resubmit, cancel or free transfers.
      lock.unlock();
      for (auto& d : done) {
        // The peer sees the write before the callback runs; IN bytes it queues become ready in a
        // later pass.
        if (d.peer) d.peer(d.toPeer.data(), d.toPeer.size());
        d.transfer->status = static_cast<libusb_transfer_status>(d.status);
        d.transfer->actual_length = d.actual;
        d.transfer->callback(d.transfer);
      }
      return LIBUSB_SUCCESS;
    }
    if (ctx->interrupted) {
      ctx->interrupted = false;
      return LIBUSB_ERROR_INTERRUPTED;
    }
    // After a timeout one more collection has already run, so completions ready at the deadline
    // are still delivered.
    if (timed_out || (completed != nullptr && *completed != 0)) return LIBUSB_SUCCESS;
    timed_out = w.cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

// Counted even when it fails; a stale handle gives IO, a gone device NO_DEVICE.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* dev_handle, unsigned char endpoint) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (w.handles.count(dev_handle) == 0) {
    fakeusb::violation(w, "libusb_clear_halt on an unknown handle");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  ++w.counts.clearHalts;
  const libusb_device* dev = dev_handle->device;
  if (fakeusb::stale(w, dev->id, dev->generation)) return LIBUSB_ERROR_IO;
  if (fakeusb::gone(w, dev->id, dev->generation)) return LIBUSB_ERROR_NO_DEVICE;
  fakeusb::busOf(w, dev->id)->halted.erase(endpoint);
  w.cv.notify_all();
  return LIBUSB_SUCCESS;
}

// Latched in the context: a waiting pass wakes and, having no completions to deliver, returns
// INTERRUPTED; if none is waiting, the next pass does.
void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
  World& w = world();
  const std::lock_guard<std::mutex> lock(w.m);
  if (ctx == nullptr || w.contexts.count(ctx) == 0) {
    fakeusb::violation(w, "libusb_interrupt_event_handler without a private context");
    return;
  }
  ctx->interrupted = true;
  ++w.counts.interrupts;
  w.cv.notify_all();
}

}  // extern "C"
