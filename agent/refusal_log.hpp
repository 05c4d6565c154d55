#pragma once
// Log lines for refused requests, which anyone who can reach the endpoint can cause
// at will: a few of each kind in ten minutes reach the log, the rest are only counted, so
// a flood can neither rotate the history away nor fill a line with its own text.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/text.hpp"

enum class RefusalKind : std::uint8_t {
  OutsideNetwork,  // the client is not on the board's network
  CrossSite,       // a browser marked the request as sent by another site
  WrongHost,       // the Host header names something other than the board
};
inline constexpr std::size_t kRefusalKinds = 3;

// "not on the board's network", "cross-site", "wrong Host".
std::string_view refusalKindText(RefusalKind kind);

// Per kind, at most this many lines in a window; beyond them one summary line a window,
// "Phone endpoint: N more refused requests not logged (<kind>)", while it lasts. At its
// worst a kind costs 144 windows a day of 10 lines (at most ~340 bytes each, outside text
// cut to kLoggedTextLimit) and a summary: about 0.5 MB a day, 1.5 MB for all three, well
// within what keeps the rotated log's 50 MiB a week of history.
inline constexpr unsigned kRefusalLinesPerWindow = 10;
inline constexpr std::chrono::seconds kRefusalWindow{600};

// An outside text in a log line is cut to this many bytes.
inline constexpr std::size_t kLoggedTextLimit = 200;

struct RefusalCounts {
  std::array<std::uint64_t, kRefusalKinds> refused{};
  std::array<std::uint64_t, kRefusalKinds> notLogged{};
};

// The limiter's state, with the time always given, so it runs on any clock. A kind's
// minute starts at its first refusal after the last minute ended.
struct RefusalLimiter {
  struct Minute {
    std::optional<Clock::time_point> start;
    unsigned logged = 0;
    std::uint64_t held = 0;  // refused this minute, not logged
  };
  std::array<Minute, kRefusalKinds> minutes{};
  RefusalCounts counts;
};

// The lines one refusal of `kind` at `now` leads to, in order: the summary of the
// kind's last minute, if it ended with requests held back, then `line` if the
// minute has room for it.
std::vector<std::string> admitRefusal(RefusalLimiter& limiter, RefusalKind kind, std::string line,
                                      Clock::time_point now);

// The summaries of the minutes that ended by `now` with requests held back (the
// flood stopped, or goes on with no line due): each kind's minute is then over.
std::vector<std::string> dueRefusalSummaries(RefusalLimiter& limiter, Clock::time_point now);

// When the next summary falls due, if one is owed.
std::optional<Clock::time_point> nextRefusalSummary(const RefusalLimiter& limiter);

// Outside text (a header, a path, an address as sent) made fit for one log line.
inline std::string logSafe(std::string_view text) { return shownText(text, kLoggedTextLimit); }

// Logs a refusal as an error, through the process-wide limiter on the real clock.
// `line` is the whole message; any outside text in it must have gone through logSafe.
void logRefusal(RefusalKind kind, std::string line);

// Logs the summaries now due; returns when the next one is, so the server's thread
// can wake for it.
std::optional<Clock::time_point> logDueRefusalSummaries();

// The process-wide counts, for the status page.
RefusalCounts refusalCounts();

// For tests only: forgets all refusals, as at start-up.
void resetRefusalsForTests();
