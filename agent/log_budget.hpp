#pragma once
// Log lines that outside parties can cause at will (a server's replies, a receiver's
// frames, a peer on the phone endpoint) each get a budget: at most so many lines a
// window, the rest only counted and summed up in one line when the window is over,
// so no outsider can rotate the history away. The limiter is given the time, so its
// tests run on a made-up clock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/fd.hpp"

struct LineLimit {
  unsigned lines;
  Clock::duration window;
};

// One kind's window; it starts at the kind's first line after the last window ended.
struct LineWindow {
  std::optional<Clock::time_point> start;
  unsigned logged = 0;
  std::uint64_t held = 0;  // lines of this window not logged
};

struct Admission {
  std::uint64_t heldBefore = 0;  // lines the window that just ended held back (0: none)
  bool log = false;              // whether this line may be logged
};

// One line of the kind at `now`.
Admission admitLine(LineWindow& window, LineLimit limit, Clock::time_point now);

// A kind of line with its budget, for any thread. `summary` is a format with one {}
// for the count of lines held back ("Phone endpoint: {} more ... not logged").
class LineBudget {
 public:
  LineBudget(LineLimit limit, std::string summary, bool asError);
  // Logs `line` if the budget allows it, after the summary of the window that ended.
  void log(const std::string& line);
  // The same with the time given, for tests and for a caller with a clock of its own.
  void log(const std::string& line, Clock::time_point now);
  // As log, the line itself an error or not whatever the summary is.
  void log(const std::string& line, Clock::time_point now, bool asError);
  void resetForTests();

 private:
  LineLimit limit_;
  std::string summary_;
  bool asError_;
  std::mutex mu_;
  LineWindow window_;
};
