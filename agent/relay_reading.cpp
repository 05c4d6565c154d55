/*
 * Turns figures about unread bytes, buffers and the queue into the size of the next read, and the
 * point where a stream stopped into the link's error.
 */
#include "relay_reading.hpp"

#include <algorithm>
#include <string>

#include "queue.hpp"

std::size_t readLimit(const ReadRoom& r) {
  if (!r.queueKeeps) return r.queued > 0 ? 0 : std::min(r.readerSpace, r.restOfOneFrame);
  // Nothing more than the waiting lines can hold: their frames are posted first.
  const std::size_t space = std::min(r.readerSpace, r.linesRoom > r.untaken ? r.linesRoom - r.untaken : 0);
  constexpr std::size_t kPerByte = kQueueRecordHeader + 8 + 1;
  // The test keeps the unsigned subtraction from wrapping. With 32 bytes free beyond the largest
  // record, 32 / 16 + 1 = 3 bytes may be read and not yet queued.
  const std::size_t bytes = r.frameRoom >= kQueueMaxRecord ? (r.frameRoom - kQueueMaxRecord) / kPerByte + 1 : 0;
  std::size_t limit = bytes > r.untaken ? bytes - r.untaken : 0;
  if (limit == 0 && r.hasRoom) limit = r.restOfOneFrame;
  return std::min(space, limit);
}

std::size_t restOfOneFrame(std::span<const std::uint8_t> untaken) {
  std::size_t at = 0;
  while (at < untaken.size() && untaken[at] == 0) ++at;
  if (at == untaken.size()) return 1;
  const std::size_t have = untaken.size() - at;
  // The length counts its own byte: with a length of 5 and 3 bytes here, 2 are owed.
  return have < untaken[at] ? untaken[at] - have : 0;
}

Error readError(std::size_t untaken, std::string_view reason) {
  return Error{std::string(untaken == 0 ? "error reading size: " : "error reading data: ") + std::string(reason)};
}

Error endOfStream(std::size_t untaken) {
  if (untaken == 0) return Error{"error reading size: EOF"};
  return Error{untaken == 1 ? "error reading data: EOF" : "error reading data: unexpected EOF"};
}
