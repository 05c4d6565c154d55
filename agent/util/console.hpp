#pragma once
#include <chrono>
#include <string_view>

// Writes the message to standard output as shownMessage (util/text.hpp) shows it, so a
// message holds no outside line break or control byte: a text of several lines is
// written line by line. Writes it in one write(2) call (retrying only the rest
// of a short write), so messages of different threads never mix mid-line and their
// order on a pipe or file is the order of the calls. Failures are ignored.
// Inside a ConsoleBatch on this thread the text is held back until consoleFlush;
// a write from any other thread sends the held-back text first, in the same write.
void consoleWrite(std::string_view message);

// Sends the held-back text, if any. Call it before anything that may block.
void consoleFlush();

// Sends the held-back text unless held-back text went out less than `interval` ago: for
// a step that usually takes a moment but may block, so that a lone message is shown
// before it while a busy loop pays one write for many rounds.
void consoleFlushAtMostEvery(std::chrono::milliseconds interval);

// Holds this thread's console messages back while it lives, so a busy loop pays one
// write(2) per round instead of one per message. Each message still goes out whole
// and in order; the loop flushes before it waits, and the batch flushes when it ends.
class ConsoleBatch {
 public:
  ConsoleBatch();
  ~ConsoleBatch();
  ConsoleBatch(const ConsoleBatch&) = delete;
  ConsoleBatch& operator=(const ConsoleBatch&) = delete;
};
