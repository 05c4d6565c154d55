// The relay's reading decisions, case by case: what a read may take off the socket, and
// what an ended stream says.
#include <gtest/gtest.h>

#include <vector>

#include "queue.hpp"
#include "relay_reading.hpp"

namespace {

// A queue with room for this many one-byte frames beyond the largest record kept free.
constexpr std::size_t roomFor(std::size_t bytes) { return kQueueMaxRecord + (bytes - 1) * (kQueueRecordHeader + 9); }

// Each row changes only the fields it is about, so its expected limit can be worked out from those
// fields and the healthy values left as they were.
TEST(RelayReading, AReadTakesNoMoreThanTheQueueTheReaderAndTheWaitingLinesCanKeep) {
  struct Case {
    const char* name;
    ReadRoom room;
    std::size_t limit;
  };
  // The reader's 4096 bytes are the tightest bound here. The other rooms are larger, so a row has
  // to lower one of them below 4096 before it decides the result.
  const ReadRoom healthy{.untaken = 0,
                         .readerSpace = 4096,
                         .linesRoom = 16384,
                         .queueKeeps = true,
                         .queued = 0,
                         .frameRoom = 1 << 20,
                         .hasRoom = true,
                         .restOfOneFrame = 1};
  // Changes a copy, so no row's edits leak into the next.
  auto with = [&](auto change) {
    ReadRoom r = healthy;
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"a healthy queue: the reader's space", healthy, 4096},
      {"lines waiting fill most of their room", with([](ReadRoom& r) { r.linesRoom = 300; }), 300},
      {"bytes not yet queued count against the lines' room", with([](ReadRoom& r) {
         // 300 less the 100 untaken bytes gives 200. The reader's space drops by the same 100 to
         // stay consistent, but does not decide.
         r.linesRoom = 300;
         r.untaken = 100;
         r.readerSpace = 3996;
       }),
       200},
      {"the lines' room is full", with([](ReadRoom& r) { r.linesRoom = 0; }), 0},
      {"room for 50 one-byte frames", with([](ReadRoom& r) { r.frameRoom = roomFor(50); }), 50},
      {"... of which 20 bytes are read already", with([](ReadRoom& r) {
         // Bytes already read will need records too, so 50 - 20 = 30 more may come.
         r.frameRoom = roomFor(50);
         r.untaken = 20;
       }),
       30},
      {"near the bound: one frame more, a piece at a time", with([](ReadRoom& r) {
         // One byte short of the largest record, with hasRoom still true: the limit falls back to
         // the 37 bytes that finish one frame.
         r.frameRoom = kQueueMaxRecord - 1;
         r.restOfOneFrame = 37;
       }),
       37},
      {"at the bound with no room: wait for posts", with([](ReadRoom& r) {
         // Zero wins even though restOfOneFrame is still 1.
         r.frameRoom = 0;
         r.hasRoom = false;
       }),
       0},
      {"no queue that keeps frames, nothing queued: the rest of one frame", with([](ReadRoom& r) {
         r.queueKeeps = false;
         r.restOfOneFrame = 12;
       }),
       12},
      {"no queue that keeps frames, alarms queued: nothing", with([](ReadRoom& r) {
         // The same fallback as the row above, but the three queued alarms stop it.
         r.queueKeeps = false;
         r.queued = 3;
       }),
       0},
      {"no queue, a nearly full reader", with([](ReadRoom& r) {
         // The frame still owes 12 bytes, but the buffer takes 5, and the smaller wins.
         r.queueKeeps = false;
         r.readerSpace = 5;
         r.restOfOneFrame = 12;
       }),
       5},
  };
  for (const Case& c : cases) EXPECT_EQ(readLimit(c.room), c.limit) << c.name;
}

// The length byte counts itself: 5 alone leaves 4 to come, and a zero is skipped rather than taken
// as a length.
TEST(RelayReading, TheRestOfOneFrameSkipsFillerAndCountsWhatTheLengthByteOwes) {
  struct Case {
    std::vector<std::uint8_t> untaken;
    std::size_t rest;
  };
  const std::vector<Case> cases = {
      {{}, 1},               // nothing: its length byte
      {{0, 0}, 1},           // filler only
      {{5}, 4},              // a length byte owes the rest
      {{0, 5, 1, 2}, 2},     // after filler
      {{3, 1, 2}, 0},        // whole
      {{3, 1, 2, 9, 9}, 0},  // whole, with more after it
  };
  for (const Case& c : cases) EXPECT_EQ(restOfOneFrame(c.untaken), c.rest) << ::testing::PrintToString(c.untaken);
}

TEST(RelayReading, AnEndedStreamSaysWhereInAFrameItStopped) {
  // The number is how many bytes of the frame had arrived: 0 stops before the length byte, 1 just
  // after it, and more than that inside the body.
  EXPECT_EQ(endOfStream(0).message, "error reading size: EOF");
  EXPECT_EQ(endOfStream(1).message, "error reading data: EOF");
  EXPECT_EQ(endOfStream(7).message, "error reading data: unexpected EOF");
  EXPECT_EQ(readError(0, "read: i/o timeout").message, "error reading size: read: i/o timeout");
  EXPECT_EQ(readError(3, "read: connection reset").message, "error reading data: read: connection reset");
}

// The comparison includes equality: a front equal to the second number still needs the sync, also
// when both are 0.
TEST(RelayReading, TheOldestFrameNeedsASyncOnlyWhenItIsAmongTheUnsynced) {
  EXPECT_TRUE(frontNeedsSync(3, 3));
  EXPECT_TRUE(frontNeedsSync(4, 3));
  EXPECT_FALSE(frontNeedsSync(2, 3));
  EXPECT_TRUE(frontNeedsSync(0, 0));
}

}  // namespace
