// Status codes of the link and of the core's other tables. 0 is success; every failure is one of
// these negative values, returned as a plain int.
#pragma once

enum QrvLinkError : int {
  QRV_OK = 0,
  QRV_ERR_ARGUMENT =
      -1,  // null pointer, out-of-range value, zero length or token where one is required
  QRV_ERR_NOT_INITIALISED =
      -2,  // link or table not set up, no send callback, no slot ring, driver not attached
  QRV_ERR_UNSUPPORTED = -3,        // not available in this transport mode; wire kind 3 when parsing
  QRV_ERR_BUFFER_TOO_SMALL = -11,  // link buffer, frame destination, slot or reservation too small
  QRV_ERR_DEST_TOO_SMALL = -12,    // caller's buffer cannot take a stored entry
  QRV_ERR_NOTHING_AVAILABLE =
      -13,                  // no event, no delimiter, too few bytes readable, no filled slot
  QRV_ERR_MALFORMED = -20,  // frame does not parse; unknown frame kind when building
  QRV_ERR_COBS = -21,       // COBS decoding failed
  QRV_ERR_CRC = -22,        // CRC trailer mismatch
  QRV_ERR_PAYLOAD_TOO_LARGE = -23,  // parsed payload above 2,048 bytes
  QRV_ERR_BUSY = -30,               // busy rule, slot already reserved, transmit reservation open
  QRV_ERR_TIMED_OUT = -31,          // reliable send ran out of retries
  QRV_ERR_DELIVERY_FAILED = -32,    // link send failure as recorded by the client call table
  QRV_ERR_WRONG_STATE =
      -33,             // not finished, nothing to cancel, sequence exhausted, reservation misuse
  QRV_ERR_FULL = -34,  // receive ring or slots full
  QRV_ERR_EXHAUSTED =
      -35,              // event or acknowledgement already pending, counter exhausted, queue full
  QRV_ERR_STALE = -36,  // request id, send id, token or pointer that does not match
  QRV_ERR_TOO_LARGE = -37,  // payload or frame above its limit
  QRV_ERR_IO = -38,         // send callback failed; reliable hand-over or completion failed
  QRV_ERR_CLOSED = -39,     // reliable send cancelled; engine no longer accepting calls
  QRV_ERR_VERSION = -40,    // frame version bits not 1
  QRV_ERR_REENTRANT = -41,  // send or callback change from inside the send callback
};
