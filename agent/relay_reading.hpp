#pragma once
// The relay's decisions about reading the receiver, as pure functions of plain figures:
// how much a read may take off the socket, what an ended stream means, and when the
// oldest queued frame still needs a sync.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/error.hpp"

// What the next read may take depends on these, read off the link and the queue.
struct ReadRoom {
  std::size_t untaken = 0;      // bytes read and not queued yet
  std::size_t readerSpace = 0;  // free bytes in the reader's buffer
  std::size_t linesRoom = 0;    // free bytes for queued frames whose lines wait
  bool queueKeeps = false;      // a queue that can keep frames now
  std::size_t queued = 0;       // frames waiting in the queue
  std::size_t frameRoom = 0;    // AlarmQueue::frameRoom()
  bool hasRoom = false;         // AlarmQueue::hasRoom()
  std::size_t restOfOneFrame = 1;
};

// How many bytes the next read may take: none that the queue could not keep, so that
// what the agent cannot keep stays with the receiver. Each byte not yet queued counts as
// a frame of its own (a one-byte frame is a record of 16 bytes) and the largest record
// is kept free for a frame the read's end cuts. Near the bound, where that allows
// nothing, one whole frame more is read while the queue has room for the largest, a
// piece at a time. 0: wait for posts to free room. Without a queue that can keep
// frames, only the frame to be posted next is read, and only once nothing queued is left
// to post before it: a stop then loses at most the one in flight.
std::size_t readLimit(const ReadRoom& room);

// Exactly the rest of the first frame in `untaken` (filler bytes skipped): its length
// byte, or what its length byte still owes; 0 once it is whole.
std::size_t restOfOneFrame(std::span<const std::uint8_t> untaken);

// The link's error for a failed read or the stream's end, by where in a frame it
// stopped (`untaken` bytes of one read so far).
Error readError(std::size_t untaken, std::string_view reason);
Error endOfStream(std::size_t untaken);

// Whether the oldest of `queued` frames is among the newest `notSynced` ones.
inline bool frontNeedsSync(std::size_t notSynced, std::size_t queued) { return notSynced >= queued; }
