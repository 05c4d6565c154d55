#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// How much a console line matters: under the service manager the journal stores it at
// this priority (syslog's numbers), so `journalctl -p err` shows the errors.
enum class ConsolePriority : std::uint8_t { Error = 3, Warning = 4, Info = 6 };

// Writes the message to standard output as shownMessage (util/text.hpp) shows it, so a
// message holds no outside line break or control byte: a text of several lines is
// written line by line. Writes it in one write(2) call (retrying only the rest
// of a short write), so messages of different threads never mix mid-line and their
// order on a pipe or file is the order of the calls. Failures are ignored.
// Inside a ConsoleBatch on this thread the text is held back until consoleFlush;
// a write from any other thread sends the held-back text first, in the same write.
// Under the service manager (standard output is the journal's stream) each line starts
// with the journal's priority prefix ("<3>"); otherwise the text goes out unchanged.
void consoleWrite(std::string_view message, ConsolePriority priority = ConsolePriority::Info);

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

// Whether JOURNAL_STREAM's value ("<device>:<inode>", in decimal) names the stream with
// this device and inode: systemd's documented check that standard output is the journal.
bool journalStreamIs(std::string_view journalStream, dev_t device, ino_t inode);

// `text` with "<N>" before each line that starts in it; `atLineStart` tells whether the
// output so far ends a line, and is updated. An empty line only closes the message
// before it (a logged message that ends in a newline), so it carries information priority.
std::string withJournalPrefixes(std::string_view text, ConsolePriority priority, bool& atLineStart);

// For tests only: prefix lines (1), do not (0), or decide from the environment again (-1).
void setJournalPrefixesForTests(int mode);
