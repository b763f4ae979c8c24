// The link's send half: configuration, identifiers, retransmission and time-out, busy rules,
// completion reports, cancellation, transmit reservations and re-entrancy.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "link/core/qrv_link.h"
#include "link/core/detail/qrv_link_internal.h"
#include "tests/link/core/link_pair.h"

namespace {

using linktest::LinkPair;
using linktest::LinkSide;
using linktest::parse_wire;
using linktest::system_config;

// Four bytes, one of them zero; it is the default payload of send_rel, and tests compare it byte
// for byte with what the peer delivers.
const std::vector<std::uint8_t> kPayload{1, 2, 0, 3};

// Starts a reliable send of message type 0x6101 from side s at the pair's current clock and writes
// the request id through id. The link's result code is returned as is, so tests can check refusals
// as well as success.
int send_rel(LinkPair& p, LinkSide& s, std::uint32_t* id,
             const std::vector<std::uint8_t>& payload = kPayload) {
  return qrv_link_send_reliable(&s.link, 0x6101, payload.data(), payload.size(), p.now, id);
}

// The numbers are part of the interface: failure texts print the codes, and send callbacks
// built elsewhere return the results as plain ints. This is the one place they are written out.
TEST(LinkNumbers, ErrorCodesAndSendResultsKeepTheirValues) {
  // Each pair holds a named constant and the number it must equal. The error codes are negative
  // and the send results are small non-negative values, so the two sets share the value 0 but are
  // kept apart by where they are used.
  const std::pair<int, int> codes[] = {
      {QRV_OK, 0},
      {QRV_ERR_ARGUMENT, -1},
      {QRV_ERR_NOT_INITIALISED, -2},
      {QRV_ERR_UNSUPPORTED, -3},
      {QRV_ERR_BUFFER_TOO_SMALL, -11},
      {QRV_ERR_DEST_TOO_SMALL, -12},
      {QRV_ERR_NOTHING_AVAILABLE, -13},
      {QRV_ERR_MALFORMED, -20},
      {QRV_ERR_COBS, -21},
      {QRV_ERR_CRC, -22},
      {QRV_ERR_PAYLOAD_TOO_LARGE, -23},
      {QRV_ERR_BUSY, -30},
      {QRV_ERR_TIMED_OUT, -31},
      {QRV_ERR_DELIVERY_FAILED, -32},
      {QRV_ERR_WRONG_STATE, -33},
      {QRV_ERR_FULL, -34},
      {QRV_ERR_EXHAUSTED, -35},
      {QRV_ERR_STALE, -36},
      {QRV_ERR_TOO_LARGE, -37},
      {QRV_ERR_IO, -38},
      {QRV_ERR_CLOSED, -39},
      {QRV_ERR_VERSION, -40},
      {QRV_ERR_REENTRANT, -41},
      {QRV_LINK_SEND_RESULT_SENT, 0},
      {QRV_LINK_SEND_RESULT_PENDING, 1},
      {QRV_LINK_SEND_RESULT_BUSY, 2},
      {QRV_LINK_SEND_RESULT_FAILED, 3},
  };
  // The constants are compared with their numbers one by one, so a mismatch prints both values for
  // the entry that moved.
  for (const auto& [named, number] : codes) EXPECT_EQ(named, number);
}

// Decodes a captured frame with parse_wire and returns its header. A parse failure is recorded as
// a non-fatal expectation and the zeroed header is returned, so any later checks on it fail
// visibly.
QrvFrameHeader header_of(const linktest::SentFrame& f, std::vector<std::uint8_t>& storage) {
  QrvFrameHeader h{};
  EXPECT_EQ(parse_wire(f.bytes, 0, 0, storage, &h), 0);
  return h;
}

// The replacement channel ignores its bytes. Hand-overs from s are still recorded in sent, but
// they never reach the peer and no acknowledgement comes back, which leaves retransmission and
// time-out to the clock.
void drop_everything(LinkSide& s) {
  s.channel = [](LinkSide&, const std::uint8_t*, std::size_t) {};
}

TEST(LinkInit, ChecksConfigurationAndBuffers) {
  QrvLinkSizes sz{};
  QrvLinkConfig base = system_config(1);
  // These five sizes for system_config(1) are the minimums that the buffer loop below copies into
  // minimum[].
  ASSERT_EQ(qrv_link_required_sizes(&base, &sz), 0);
  EXPECT_EQ(sz.max_payload, 256u);
  EXPECT_EQ(sz.max_wire_frame, 275u);
  EXPECT_EQ(sz.ack_wire_frame, 18u);
  EXPECT_EQ(sz.rx_ring, 275u);
  EXPECT_EQ(sz.rx_scratch, 274u);

  // Each case names itself for the trace and supplies a function that changes one field of a copy
  // of the valid base configuration.
  struct Case {
    const char* what;
    void (*change)(QrvLinkConfig&);
  };
  // Only one field differs from base in each entry, so a refusal points at that field. The frame
  // cap of 274 is one below the 275 reported above, and 2049 is one past the payload limit that
  // the test expects.
  const Case bad[] = {
      {"payload 0", [](QrvLinkConfig& c) { c.max_payload = 0; }},
      {"payload 2049", [](QrvLinkConfig& c) { c.max_payload = 2049; }},
      {"session 0", [](QrvLinkConfig& c) { c.session_id = 0; }},
      {"frame cap 274", [](QrvLinkConfig& c) { c.max_wire_frame = 274; }},
      {"transport 3", [](QrvLinkConfig& c) { c.transport_mode = 3; }},
      {"crc 3", [](QrvLinkConfig& c) { c.crc_mode = 3; }},
      {"negative time-out", [](QrvLinkConfig& c) { c.ack_timeout_ms = -1; }},
  };
  // Each case gets a fresh LinkSide, so one refusal cannot affect the next. initialised staying 0
  // shows that the refusal comes before the context is marked usable.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    QrvLinkConfig cfg = base;
    c.change(cfg);
    LinkSide s;
    EXPECT_EQ(s.init(cfg), QRV_ERR_ARGUMENT);
    EXPECT_EQ(s.link.initialised, 0);
  }

  // Buffers one byte short of their minimum.
  LinkSide s;
  ASSERT_EQ(s.init(base), 0);
  // good is the buffer set that init just accepted. Each iteration changes a copy of it, so only
  // one buffer is wrong at a time.
  QrvLinkBuffers good = s.link.buffers;
  // Pointers to members let one loop walk the five buffers. The order must match minimum[]:
  // staging needs max_payload (256), and the others need the frame, acknowledgement, ring and
  // scratch sizes checked above.
  QrvLinkBuffer QrvLinkBuffers::*fields[] = {&QrvLinkBuffers::staging, &QrvLinkBuffers::tx_frame,
                                             &QrvLinkBuffers::ack_frame, &QrvLinkBuffers::rx_ring,
                                             &QrvLinkBuffers::rx_scratch};
  const std::uint64_t minimum[] = {256, 275, 18, 275, 274};
  // For each buffer, one byte short is refused, exactly the minimum is accepted, and a null data
  // pointer at the minimum size is refused with the same code. The same context is initialised
  // again each time without a separate error.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    QrvLinkBuffers b = good;
    (b.*fields[i]).size = minimum[i] - 1;
    QrvLinkContext link{};
    EXPECT_EQ(qrv_link_init(&link, &base, &b), QRV_ERR_BUFFER_TOO_SMALL);
    (b.*fields[i]).size = minimum[i];
    EXPECT_EQ(qrv_link_init(&link, &base, &b), 0);
    (b.*fields[i]).data = nullptr;
    EXPECT_EQ(qrv_link_init(&link, &base, &b), QRV_ERR_BUFFER_TOO_SMALL);
  }

  // A zeroed context is refused as not initialised (-2). A null context is refused earlier, as a
  // bad argument (-1).
  QrvLinkContext blank{};
  std::uint32_t id = 0;
  EXPECT_EQ(qrv_link_send_reliable(&blank, 1, nullptr, 0, 0, &id), QRV_ERR_NOT_INITIALISED);
  EXPECT_EQ(qrv_link_send_reliable(nullptr, 1, nullptr, 0, 0, &id), QRV_ERR_ARGUMENT);
  // get_config copies the active configuration out. The session id matches the 1 passed to
  // system_config.
  QrvLinkConfig out{};
  EXPECT_EQ(qrv_link_get_config(&s.link, &out), 0);
  EXPECT_EQ(out.session_id, 1u);
}

TEST(LinkSend, SequencesAndRequestIdsCountFromTheStart) {
  LinkPair p;
  ASSERT_EQ(p.init_result, 0);
  std::uint32_t id = 0;
  // The upper 16 bits of the id follow the request counter: 0x0001 here, and 0x0002 for the next
  // accepted request below.
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(id, 0x00010001u);
  std::vector<std::uint8_t> st;
  QrvFrameHeader h = header_of(p.a.sent.at(0), st);
  EXPECT_EQ(h.ack_requested, 1);
  EXPECT_EQ(h.sequence, 0u);
  EXPECT_EQ(h.session_id, p.a.link.config.session_id);
  EXPECT_EQ(p.a.sent[0].send_id, 2u);  // the counter starts at 1 and is incremented first

  // The frame asked for an acknowledgement, so b reports it as DATA_ACKED with the payload
  // unchanged, and its acknowledgement goes back towards a.
  auto at_b = p.drain(p.b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].event.kind, QRV_LINK_EVENT_DATA_ACKED);
  EXPECT_EQ(at_b[0].payload, kPayload);

  // Polling a takes in the acknowledgement and yields SEND_DONE for the same request id. The state
  // stays DONE until the result is taken.
  QrvLinkEvent ev{};
  ASSERT_EQ(p.poll(p.a, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_DONE);
  EXPECT_EQ(ev.request_id, id);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_DONE);

  // Acknowledged but not taken: still busy, and the refused send uses up sequence 1.
  std::uint32_t refused = 7;
  // A refused send overwrites the caller's id with 0, so the 7 placed there first must be gone.
  EXPECT_EQ(send_rel(p, p.a, &refused), QRV_ERR_BUSY);
  EXPECT_EQ(refused, 0u);
  QrvRequestResult res{};
  // Taking a result with the wrong id is STALE and consumes nothing. The right id takes it once,
  // with no error and no retransmissions, and a second take is STALE because the slot is empty.
  EXPECT_EQ(qrv_link_take_request_result(&p.a.link, id + 1, &res), QRV_ERR_STALE);
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_DONE);
  EXPECT_EQ(res.error, 0);
  EXPECT_EQ(res.retransmissions, 0);
  EXPECT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), QRV_ERR_STALE);

  // Once the result is taken, the slot is free. The sequence is 2 because the busy refusal used up
  // 1, but the request id advanced only once.
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(id, 0x00020001u);
  h = header_of(p.a.sent.back(), st);
  EXPECT_EQ(h.sequence, 2u);
}

TEST(LinkSend, IdentifiersWrapPastZero) {
  LinkPair p;
  std::uint32_t id = 0;
  QrvRequestResult res{};
  // A counter of 0xFFFE gives ids with upper half 0xFFFF, so the counter is incremented before
  // use. The next id skips 0 and restarts at 0x0001.
  p.a.link.request_counter = 0xFFFE;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(id, 0xFFFF0001u);
  // settle finishes the exchange and takes the result, so the next send does not find the slot
  // busy.
  p.settle();
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(id, 0x00010001u);
  p.settle();

  // The send id goes 0xFFFFFFFE to 0xFFFFFFFF and then to 1, skipping 0. Unreliable frames with a
  // null, empty payload are accepted here.
  p.a.link.send_id_counter = 0xFFFFFFFE;
  ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, nullptr, 0), 0);
  ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, nullptr, 0), 0);
  ASSERT_GE(p.a.sent.size(), 2u);
  EXPECT_EQ(p.a.sent[p.a.sent.size() - 2].send_id, 0xFFFFFFFFu);
  EXPECT_EQ(p.a.sent.back().send_id, 1u);

  // With the sequence counter at its maximum the send is refused as WRONG_STATE. The STALE result
  // that follows shows that no request was recorded.
  p.a.link.sequence_counter = 0xFFFFFFFF;
  EXPECT_EQ(send_rel(p, p.a, &id), QRV_ERR_WRONG_STATE);
  EXPECT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), QRV_ERR_STALE);
}

TEST(LinkSend, RetransmitsAt20And40MsAndTimesOutAt60) {
  LinkPair p;
  drop_everything(p.a);
  // The clock starts at 1000, so the expected times show the waits are measured from the
  // hand-over, not from zero.
  p.now = 1000;
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  QrvLinkDeadline d{};
  // 5 ms after the hand-over the deadline is 15 ms away, which puts each acknowledgement wait at
  // 20 ms.
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, 1005, nullptr, &d), 0);
  EXPECT_EQ(d.ready_now, 0u);
  EXPECT_EQ(d.wait_ms, 15u);

  struct Step {
    std::uint32_t at;
    std::size_t handed_over;
    std::uint32_t event;
  };
  // Each step gives a time, the total hand-overs expected by then, and the event expected (0 means
  // none). Copies go out at 1020 and 1040, 19 ms after a hand-over nothing happens, and at 1060 a
  // time-out comes instead of a fourth copy.
  const Step steps[] = {{1000, 1, 0},
                        {1019, 1, 0},
                        {1020, 2, 0},
                        {1039, 2, 0},
                        {1040, 3, 0},
                        {1059, 3, 0},
                        {1060, 3, QRV_LINK_EVENT_SEND_TIMED_OUT}};
  // The steps run in order on one link, so each poll sees everything the earlier polls did.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    p.now = s.at;
    QrvLinkEvent ev{};
    const int rc = p.poll(p.a, &ev);
    EXPECT_EQ(p.a.sent.size(), s.handed_over);
    if (s.event == 0) {
      EXPECT_EQ(rc, QRV_ERR_NOTHING_AVAILABLE);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(ev.kind, s.event);
      EXPECT_EQ(ev.request_id, id);
    }
  }
  // Every hand-over is the same frame under a fresh send id.
  EXPECT_EQ(p.a.sent[1].bytes, p.a.sent[0].bytes);
  // Each new hand-over takes the next send id: one more than the previous.
  EXPECT_EQ(p.a.sent[2].send_id, p.a.sent[1].send_id + 1);
  QrvRequestResult res{};
  // Three hand-overs count as two retransmissions. The failure is recorded as FAILED with
  // TIMED_OUT.
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_FAILED);
  EXPECT_EQ(res.error, QRV_ERR_TIMED_OUT);
  EXPECT_EQ(res.retransmissions, 2);
}

TEST(LinkSend, ZeroTimeOutWaitsForTheAcknowledgementForever) {
  QrvLinkConfig cfg = system_config(3);
  cfg.ack_timeout_ms = 0;
  LinkPair p(cfg);
  drop_everything(p.a);
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  // The largest positive 32-bit time is reached without a second hand-over or a time-out event.
  p.now = 0x7FFFFFFF;
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(p.a.sent.size(), 1u);
  QrvLinkDeadline d{};
  // With no timer running, the deadline reports NO_DEADLINE instead of a wait.
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, p.now, nullptr, &d), 0);
  EXPECT_EQ(d.ready_now, 0u);
  EXPECT_EQ(d.wait_ms, QRV_LINK_NO_DEADLINE);
}

TEST(LinkSend, BusyTransportGetsTheFrameAgainAtTheNextPoll) {
  LinkPair p;
  // The first two hand-overs are answered busy: the one inside send_rel and the one at the first
  // poll. The third is accepted.
  p.a.script = {QRV_LINK_SEND_RESULT_BUSY, QRV_LINK_SEND_RESULT_BUSY};
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_PENDING);
  QrvLinkEvent ev{};
  // A busy refusal keeps the frame PENDING and yields no event, and the same poll time is enough
  // for another try.
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_PENDING);
  p.now = 5;
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  ASSERT_EQ(p.a.sent.size(), 3u);
  // The retry that finally goes through carries a fresh send id, one past the refused attempt.
  EXPECT_EQ(p.a.sent[2].send_id, p.a.sent[1].send_id + 1);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
  EXPECT_EQ(p.a.link.handover_ms, 5u);  // the time-out runs from the hand-over that took
  // settle collects the events that reach each side: b gets the data once and a gets its
  // completion.
  std::vector<linktest::Received> at_a, at_b;
  p.settle(&at_a, &at_b);
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].event.request_id, id);
}

TEST(LinkSend, CompletionReportsDriveThePendingFrame) {
  LinkPair p;
  drop_everything(p.a);
  // Both hand-overs answer PENDING, so each one waits for tx_complete. drop_everything keeps the
  // peer from acknowledging.
  p.a.script = {QRV_LINK_SEND_RESULT_PENDING, QRV_LINK_SEND_RESULT_PENDING};
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_PENDING);
  // Busy while the completion is pending.
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, nullptr, 0), QRV_ERR_BUSY);
  const std::uint32_t first = p.a.last_send_id();
  // Only the send id of the latest hand-over is matched. Any other id is STALE and changes
  // nothing.
  EXPECT_EQ(qrv_link_tx_complete(&p.a.link, first + 5, 0), QRV_ERR_STALE);
  // A failed completion with retries left is a retransmission.
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, first, QRV_ERR_IO), 0);
  ASSERT_EQ(p.a.sent.size(), 2u);
  EXPECT_EQ(p.a.link.retransmissions, 1);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_PENDING);
  // A poll while the report is outstanding does nothing.
  p.now = 7;
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  // tx_complete is given no time, and handover_ms ends at 7, the time of the poll just before, so
  // the acknowledgement timer starts there.
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), 0), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
  EXPECT_EQ(p.a.link.handover_ms, 7u);
  // A late duplicate report changes nothing.
  EXPECT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), 0), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
}

TEST(LinkSend, FailedCompletionWithoutRetriesFailsTheSend) {
  QrvLinkConfig cfg = system_config(4);
  // With retries set to 0, a failed report cannot be turned into a retransmission.
  cfg.retries = 0;
  LinkPair p(cfg);
  p.a.script = {QRV_LINK_SEND_RESULT_PENDING};
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  // The report's error, IO, is carried into both the event and the stored result.
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), QRV_ERR_IO), 0);
  QrvLinkEvent ev{};
  ASSERT_EQ(p.poll(p.a, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_FAILED);
  EXPECT_EQ(ev.request_id, id);
  QrvRequestResult res{};
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_FAILED);
  EXPECT_EQ(res.error, QRV_ERR_IO);
}

// A retransmission whose hand-over fails ends the send at once with -38, whether the time-out
// or a failed completion report asked for it; it does not count as a retransmission.
TEST(LinkSend, FailedRetransmissionFailsTheSend) {
  // script lists the callback results in order, report_failure fails the first completion report,
  // and poll_at is when the test polls for the event.
  struct Case {
    const char* what;
    std::deque<int> script;
    bool report_failure;  // the first hand-over's completion is reported as failed
    std::uint32_t poll_at;
  };
  // In the first case the first hand-over goes out and the retransmission due at 20 ms gets -1. In
  // the second case the failed report asks for the retransmission at once, so polling at 0 is
  // enough.
  const Case cases[] = {
      {"after the time-out", {QRV_LINK_SEND_RESULT_SENT, -1}, false, 20},
      {"after a failed completion", {QRV_LINK_SEND_RESULT_PENDING, -1}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkPair p;
    drop_everything(p.a);
    p.a.script = c.script;
    std::uint32_t id = 0;
    ASSERT_EQ(send_rel(p, p.a, &id), 0);
    if (c.report_failure) {
      ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), QRV_ERR_IO), 0);
    }
    p.now = c.poll_at;
    QrvLinkEvent ev{};
    ASSERT_EQ(p.poll(p.a, &ev), 0);
    EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_FAILED);
    EXPECT_EQ(ev.request_id, id);
    // Only two hand-overs happen: the original and the refused retransmission. awaiting_ack is
    // cleared, so no timer stays armed.
    EXPECT_EQ(p.a.sent.size(), 2u);
    EXPECT_EQ(p.a.link.awaiting_ack, 0);
    p.now += 100;  // nothing more goes out for a failed send
    EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
    EXPECT_EQ(p.a.sent.size(), 2u);
    QrvRequestResult res{};
    ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
    EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_FAILED);
    EXPECT_EQ(res.error, QRV_ERR_IO);
    EXPECT_EQ(res.retransmissions, 0);
  }
}

// A busy retry that the transport refuses stays a busy retry: the next poll offers it again.
TEST(LinkSend, RefusedBusyRetryIsOfferedAgain) {
  LinkPair p;
  // The first hand-over is busy and the next two retries get -1. Unlike a retransmission, a
  // refused busy retry does not end the send.
  p.a.script = {QRV_LINK_SEND_RESULT_BUSY, -1, -1};
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  QrvLinkEvent ev{};
  // Two polls at the same time each try the frame once more. After each refusal it is still
  // PENDING with busy_retry set.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
    EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_PENDING);
    EXPECT_EQ(p.a.link.busy_retry, 1);
  }
  // The fourth hand-over, past the scripted results, is taken, and the frame moves on to waiting
  // for its acknowledgement.
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  ASSERT_EQ(p.a.sent.size(), 4u);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
  std::vector<linktest::Received> at_a, at_b;
  p.settle(&at_a, &at_b);
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].event.kind, QRV_LINK_EVENT_SEND_DONE);
}

TEST(LinkSend, RefusedHandOverLeavesTheSlotFree) {
  LinkPair p;
  // -5 and 9 are not send result values. The test expects the reliable and unreliable sends that
  // meet them to both fail with IO.
  p.a.script = {-5, 9};
  std::uint32_t id = 3;
  // The refused reliable send clears the caller's id, records no request and leaves the state
  // IDLE.
  EXPECT_EQ(send_rel(p, p.a, &id), QRV_ERR_IO);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(p.a.link.request_id, 0u);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_IDLE);
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, kPayload.data(), kPayload.size()),
            QRV_ERR_IO);
  // The refused unreliable send leaves no payload length behind, so the staging area is free.
  EXPECT_EQ(p.a.link.tx_payload_length, 0u);
  // The next accepted send gets request id 2 and sequence 1, so the refused attempt used request
  // id 1 and sequence 0.
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_EQ(id, 0x00020001u);  // the refused attempt used request id 1
  std::vector<std::uint8_t> st;
  EXPECT_EQ(header_of(p.a.sent.back(), st).sequence, 1u);

  // Without a callback every hand-over fails with -2.
  p.settle();
  ASSERT_EQ(qrv_link_set_send_callback(&p.a.link, nullptr, nullptr), 0);
  EXPECT_EQ(send_rel(p, p.a, &id), QRV_ERR_NOT_INITIALISED);
}

TEST(LinkSend, PayloadLimitsAndArguments) {
  LinkPair p;
  std::vector<std::uint8_t> big(257, 1);
  std::uint32_t id = 0;
  // 257 bytes is one over the 256-byte payload limit, so both send kinds refuse it as TOO_LARGE.
  EXPECT_EQ(send_rel(p, p.a, &id, big), QRV_ERR_TOO_LARGE);
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 1, big.data(), big.size()), QRV_ERR_TOO_LARGE);
  // A null payload with a non-zero length, and a null id pointer, are both refused as bad
  // arguments.
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 1, nullptr, 3), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_send_reliable(&p.a.link, 1, nullptr, 0, 0, nullptr), QRV_ERR_ARGUMENT);
  // Exactly 256 bytes is accepted and reaches b intact.
  big.resize(256);
  ASSERT_EQ(send_rel(p, p.a, &id, big), 0);
  std::vector<linktest::Received> at_b;
  p.settle(nullptr, &at_b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].payload, big);
}

TEST(LinkCancel, PendingCompletionIsAbsorbed) {
  LinkPair p;
  p.a.script = {QRV_LINK_SEND_RESULT_PENDING};
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  // Cancelling an id that is not current, or id 0, is STALE. The first cancel succeeds, and a
  // second one is WRONG_STATE because the request is no longer cancellable.
  EXPECT_EQ(qrv_link_cancel_request(&p.a.link, id + 1), QRV_ERR_STALE);
  EXPECT_EQ(qrv_link_cancel_request(&p.a.link, 0), QRV_ERR_STALE);
  ASSERT_EQ(qrv_link_cancel_request(&p.a.link, id), 0);
  EXPECT_EQ(qrv_link_cancel_request(&p.a.link, id), QRV_ERR_WRONG_STATE);
  QrvRequestResult res{};
  // The result cannot be taken while the hand-over's completion report is still expected.
  EXPECT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), QRV_ERR_WRONG_STATE);
  // The late report is accepted and absorbed, and it leaves the cancelled state as it was.
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), 0), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_CANCELLED);  // the completion changed nothing
  // The peer's acknowledgement of the cancelled frame is ignored; no event appears.
  p.drain(p.b);
  EXPECT_TRUE(p.drain(p.a).empty());
  // Once the report is in, the result can be taken: CANCELLED with CLOSED, and the slot takes a
  // new send.
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_CANCELLED);
  EXPECT_EQ(res.error, QRV_ERR_CLOSED);
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
}

TEST(LinkCancel, AwaitingAcknowledgementAndFinishedSends) {
  LinkPair p;
  drop_everything(p.a);
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  ASSERT_EQ(qrv_link_cancel_request(&p.a.link, id), 0);
  // Cancelling a frame that is waiting for its acknowledgement stops its timer, so nothing more is
  // handed over even 100 ms later.
  p.now = 100;  // no retransmission after cancelling
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(p.a.sent.size(), 1u);
  QrvRequestResult res{};
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  EXPECT_EQ(res.state, QRV_LINK_SEND_STATE_CANCELLED);

  // With the channel reset, the following exchange completes: b receives the frame and a's poll
  // yields the completion.
  p.a.channel = nullptr;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  p.drain(p.b);
  ASSERT_EQ(p.poll(p.a, &ev), 0);
  // A finished send that has not been taken cannot be cancelled, and WRONG_STATE reports that.
  EXPECT_EQ(qrv_link_cancel_request(&p.a.link, id), QRV_ERR_WRONG_STATE);
  // A busy retry is dropped by cancelling.
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  // A busy refusal leaves a retry pending. Cancelling drops it, so the next poll hands nothing
  // over.
  p.a.script = {QRV_LINK_SEND_RESULT_BUSY};
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  ASSERT_EQ(qrv_link_cancel_request(&p.a.link, id), 0);
  const std::size_t before = p.a.sent.size();
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(p.a.sent.size(), before);
}

// Every send path and the callback change refuse from inside the callback and change nothing.
TEST(LinkSend, ReentrantCallsFromTheCallbackAreRefused) {
  LinkPair p;
  bool checked = false;
  // inside_send runs while the callback is active. checked limits the probe to the first call,
  // because settle triggers more callbacks later.
  p.a.inside_send = [&](LinkSide& s) {
    if (checked) return;
    checked = true;
    // A raw byte copy of the context before the calls, compared afterwards, shows that each
    // refusal leaves every byte as it was.
    std::vector<std::uint8_t> before(sizeof s.link);
    std::memcpy(before.data(), static_cast<const void*>(&s.link), sizeof s.link);
    std::uint32_t id = 0;
    QrvTxReservation r{};
    const QrvFrameDesc d{QRV_FRAME_KIND_DATA, 0, 0, 0x6301, 0, 0, kPayload.data(), kPayload.size()};
    EXPECT_EQ(qrv_link_send_reliable(&s.link, 1, kPayload.data(), 4, 0, &id), QRV_ERR_REENTRANT);
    EXPECT_EQ(qrv_link_send_unreliable(&s.link, 1, kPayload.data(), 4), QRV_ERR_REENTRANT);
    EXPECT_EQ(qrv_link_tx_reserve(&s.link, 1, 0, &r), QRV_ERR_REENTRANT);
    EXPECT_EQ(qrv_link_send_frame(&s.link, &d, &id, 0, 0, 0), QRV_ERR_REENTRANT);
    EXPECT_EQ(qrv_link_set_send_callback(&s.link, nullptr, nullptr), QRV_ERR_REENTRANT);
    // transmit is refused too, so the callback cannot start another hand-over.
    EXPECT_EQ(qrv_link_transmit(&s.link), QRV_ERR_REENTRANT);
    EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(&s.link), sizeof s.link), 0);
  };
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  EXPECT_TRUE(checked);
  std::vector<linktest::Received> at_a;
  p.settle(&at_a);
  ASSERT_EQ(at_a.size(), 1u);
  // The outer send is unaffected and completes with its own request id.
  EXPECT_EQ(at_a[0].event.request_id, id);
}

// A commit refused from inside the callback (here the acknowledgement of a peer frame) still
// closes the reservation, so the sender that returns leaves nothing open.
TEST(LinkSend, CommitRefusedInsideTheCallbackClosesTheReservation) {
  LinkPair p;
  QrvTxReservation r{};
  // a opens a reservation before any callback runs. It is then committed from inside a callback
  // that a makes while acknowledging b's frame.
  ASSERT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6215, 1, &r), 0);
  int inside = 0;
  std::uint32_t id = 0xDEAD;
  p.a.inside_send = [&](LinkSide& s) {
    // Only the first callback call commits, and its result is stored offset by 100 so inside is
    // never 0 again. For REENTRANT (-41) it becomes 59.
    if (inside++ == 0) inside = 100 + qrv_link_tx_commit(&s.link, &r, 2, 0, &id);
  };
  std::uint32_t peer_id = 0;
  ASSERT_EQ(send_rel(p, p.b, &peer_id), 0);  // a acknowledges it: the callback runs
  p.settle();
  EXPECT_EQ(inside, 100 + QRV_ERR_REENTRANT);
  // The refused commit overwrites id (0xDEAD) with 0 and closes the reservation, so txr_open is 0
  // and committing the same reservation again is STALE.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(p.a.link.txr_open, 0u);
  EXPECT_EQ(qrv_link_tx_commit(&p.a.link, &r, 2, 0, &id), QRV_ERR_STALE);
  QrvTxReservation next{};
  // A new reservation after that opens and commits normally with a non-zero id.
  ASSERT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6215, 1, &next), 0);
  ASSERT_EQ(qrv_link_tx_commit(&p.a.link, &next, 2, 0, &id), 0);
  EXPECT_NE(id, 0u);
}

TEST(LinkSend, UnreliableFramesReportOneCompletionEach) {
  LinkPair p;
  // Each unreliable frame completes at hand-over, so the second send is not refused busy and the
  // state reads DONE.
  ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, kPayload.data(), kPayload.size()), 0);
  ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6302, nullptr, 0), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_DONE);
  std::vector<std::uint8_t> st;
  QrvFrameHeader h{};
  ASSERT_EQ(parse_wire(p.a.sent[0].bytes, 0, 0, st, &h), 0);
  EXPECT_EQ(h.ack_requested, 0);
  EXPECT_EQ(h.message_type, 0x6301);
  QrvLinkDeadline d{};
  // Completion events are queued, so the deadline reports work ready now.
  ASSERT_EQ(qrv_link_next_deadline(&p.a.link, 0, nullptr, &d), 0);
  EXPECT_EQ(d.ready_now, 1u);
  auto events = p.drain(p.a);
  ASSERT_EQ(events.size(), 2u);
  // Unreliable frames have no request, so each SEND_DONE carries request id 0.
  for (const auto& e : events) {
    EXPECT_EQ(e.event.kind, QRV_LINK_EVENT_SEND_DONE);
    EXPECT_EQ(e.event.request_id, 0u);
  }
  auto at_b = p.drain(p.b);
  ASSERT_EQ(at_b.size(), 2u);
  EXPECT_EQ(at_b[0].event.kind, QRV_LINK_EVENT_DATA);
  EXPECT_EQ(at_b[0].payload, kPayload);
  EXPECT_EQ(at_b[1].event.message_type, 0x6302);

  // A pending unreliable frame blocks sends until reported; a failed report drops it silently.
  p.a.script = {QRV_LINK_SEND_RESULT_PENDING};
  ASSERT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, nullptr, 0), 0);
  // While the frame waits for its report the slot is busy. A failed report returns the link to
  // IDLE without an event.
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, nullptr, 0), QRV_ERR_BUSY);
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), QRV_ERR_IO), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_IDLE);
  EXPECT_TRUE(p.drain(p.a).empty());

  // With the count of unreported completions at its maximum, both the unreliable send and a new
  // reservation are refused as EXHAUSTED.
  p.a.link.unreported_completions = 0xFFFFFFFF;
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 0x6301, nullptr, 0), QRV_ERR_EXHAUSTED);
  QrvTxReservation r{};
  EXPECT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6301, 0, &r), QRV_ERR_EXHAUSTED);
}

TEST(LinkReserve, InPlaceSendsAndTheirChecks) {
  LinkPair p;
  QrvTxReservation r{}, other{};
  // Message type 0 and a reliable flag of 2 are refused as bad arguments.
  EXPECT_EQ(qrv_link_tx_reserve(&p.a.link, 0, 1, &r), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6101, 2, &r), QRV_ERR_ARGUMENT);
  ASSERT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6101, 1, &r), 0);
  // The reservation hands out the staging buffer with the full 256-byte capacity and a non-zero
  // token. While it is open, other reservations and sends are refused busy.
  EXPECT_EQ(r.data, p.a.staging.data());
  EXPECT_EQ(r.capacity, 256u);
  EXPECT_NE(r.token, 0u);
  EXPECT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6101, 1, &other), QRV_ERR_BUSY);
  std::uint32_t id = 0;
  EXPECT_EQ(send_rel(p, p.a, &id), QRV_ERR_BUSY);
  EXPECT_EQ(qrv_link_send_unreliable(&p.a.link, 1, nullptr, 0), QRV_ERR_BUSY);
  QrvTxReservation stale = r;
  stale.token += 1;
  // A commit with a token that does not match is STALE and leaves the reservation open.
  EXPECT_EQ(qrv_link_tx_commit(&p.a.link, &stale, 4, 0, &id), QRV_ERR_STALE);
  // One byte above the capacity: refused, and the reservation is gone.
  EXPECT_EQ(qrv_link_tx_commit(&p.a.link, &r, 257, 0, &id), QRV_ERR_ARGUMENT);
  EXPECT_EQ(qrv_link_tx_abort(&p.a.link, &r), QRV_ERR_STALE);

  ASSERT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6101, 1, &r), 0);
  // The commit with a null id pointer is refused. The reservation that follows opens, so that
  // refusal closed this one too.
  EXPECT_EQ(qrv_link_tx_commit(&p.a.link, &r, 3, 0, nullptr), QRV_ERR_ARGUMENT);
  ASSERT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6101, 1, &r), 0);
  std::memcpy(r.data, kPayload.data(), kPayload.size());
  ASSERT_EQ(qrv_link_tx_commit(&p.a.link, &r, kPayload.size(), 0, &id), 0);
  // Refused commits used no request id, so the first accepted one still gets 0x00010001.
  EXPECT_EQ(id, 0x00010001u);
  std::vector<linktest::Received> at_a, at_b;
  p.settle(&at_a, &at_b);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].payload, kPayload);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].event.request_id, id);
}

TEST(LinkReserve, DatagramPayloadIsEncodedBehindTheHeader) {
  QrvLinkConfig cfg = system_config(21);
  // In the configuration with transport_mode 1 and crc_mode 2 the payload is written in place
  // inside tx_frame instead of staging.
  cfg.transport_mode = 1;
  cfg.crc_mode = 2;
  LinkPair p(cfg);
  ASSERT_EQ(p.init_result, 0);
  // Both the unreliable and the reliable reservation are checked, each settled before the next so
  // the slot is free.
  for (std::uint8_t reliable : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(reliable));
    QrvTxReservation r{};
    ASSERT_EQ(qrv_link_tx_reserve(&p.a.link, 0x6201, reliable, &r), 0);
    // The payload starts 16 bytes into tx_frame for a reliable frame and 4 bytes in for an
    // unreliable one.
    EXPECT_EQ(r.data, p.a.tx_frame.data() + (reliable ? 16 : 4));
    std::memcpy(r.data, kPayload.data(), kPayload.size());
    std::uint32_t id = 0;
    ASSERT_EQ(qrv_link_tx_commit(&p.a.link, &r, kPayload.size(), 0, &id), 0);
    std::vector<linktest::Received> at_b;
    p.settle(nullptr, &at_b);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].payload, kPayload);
    EXPECT_EQ(at_b[0].event.kind, reliable ? QRV_LINK_EVENT_DATA_ACKED : QRV_LINK_EVENT_DATA);
    EXPECT_EQ(p.a.link.request_id, 0u);  // settled: the result was taken
  }
}

// An acknowledgement that arrives while the frame still awaits its completion report is
// ignored; the frame goes out again after the time-out and the peer acknowledges the duplicate.
TEST(LinkSend, AcknowledgementBeforeTheCompletionReportIsIgnored) {
  LinkPair p;
  p.a.script = {QRV_LINK_SEND_RESULT_PENDING};
  p.now = 50;
  std::uint32_t id = 0;
  ASSERT_EQ(send_rel(p, p.a, &id), 0);
  // b receives the frame while a still waits for the completion report, so b's acknowledgement
  // reaches a too early.
  auto at_b = p.drain(p.b);  // the peer has the frame already and acknowledges it
  ASSERT_EQ(at_b.size(), 1u);
  QrvLinkEvent ev{};
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);  // acknowledgement ignored
  // The timer starts only with the accepted report at 50. Nothing goes out at 69, and the copy
  // goes out at 70, 20 ms later.
  ASSERT_EQ(qrv_link_tx_complete(&p.a.link, p.a.last_send_id(), 0), 0);
  EXPECT_EQ(p.a.link.send_state, QRV_LINK_SEND_STATE_AWAIT_ACK);
  p.now = 69;
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  p.now = 70;
  EXPECT_EQ(p.poll(p.a, &ev), QRV_ERR_NOTHING_AVAILABLE);
  EXPECT_EQ(p.a.sent.size(), 2u);     // retransmitted
  // b counts the copy as a duplicate, acknowledges it again and does not deliver it.
  EXPECT_TRUE(p.drain(p.b).empty());  // a duplicate: acknowledged again, not delivered
  EXPECT_EQ(p.b.link.rx_duplicates, 1u);
  ASSERT_EQ(p.poll(p.a, &ev), 0);
  EXPECT_EQ(ev.kind, QRV_LINK_EVENT_SEND_DONE);
  EXPECT_EQ(ev.request_id, id);
  QrvRequestResult res{};
  ASSERT_EQ(qrv_link_take_request_result(&p.a.link, id, &res), 0);
  // This acknowledgement completes the request, which counts one retransmission.
  EXPECT_EQ(res.retransmissions, 1);
}

}  // namespace
