#pragma once
// What the log file tells of the relay: the receiver link going down and coming back,
// an outage of the management server, and replies the server marked as errors. Each is
// a line per change, never one per retry, and the link's changes have a budget a minute,
// so a flapping link or a long outage cannot rotate the history away. Pure: the time is
// always given, so the tests run on a made-up clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"

struct StoryLine {
  bool error = false;  // logError, else logInfo
  std::string text;
  bool operator==(const StoryLine&) const = default;
};

// "45 s", "2 min 5 s", "3 h 4 min": a span as a person reads it.
std::string formatSpan(Clock::duration span);

// The receiver link. Lines: its first connection, a drop (with the reason), a series that
// cannot connect while it was never up, and the return (how long it was down). At most
// kLinkLinesPerMinute a minute; beyond them the changes are counted, and the next line
// after that minute is preceded by how many were left out.
inline constexpr unsigned kLinkLinesPerMinute = 3;
inline constexpr std::chrono::seconds kStoryMinute{60};

struct LinkStory {
  enum class State : std::uint8_t { Unknown, Up, Down };
  State state = State::Unknown;
  Clock::time_point downSince{};
  std::optional<Clock::time_point> minuteStart;
  unsigned linesThisMinute = 0;
  std::uint64_t held = 0;  // changes this minute not logged
};

std::vector<StoryLine> linkConnected(LinkStory& story, std::string_view address, Clock::time_point now);
std::vector<StoryLine> linkLost(LinkStory& story, std::string_view reason, Clock::time_point now);
std::vector<StoryLine> linkDialFailed(LinkStory& story, std::string_view address, std::string_view reason,
                                      Clock::time_point now);

// The management server not taking alarms (no reply, or 429, 502, 503, 504): the first
// failure with its reason, then at most one summary a minute while it lasts, and a line
// when an alarm goes through again, with how many waited and for how long.
struct ServerStory {
  std::optional<Clock::time_point> since;  // the outage's first failure
  Clock::time_point lastLine{};
  std::uint64_t failures = 0;
};

std::vector<StoryLine> uploadFailed(ServerStory& story, std::string_view reason, Clock::time_point now);
// `waiting`: the alarms waiting as this one went through, itself included.
std::vector<StoryLine> uploadWentThrough(ServerStory& story, std::size_t waiting, Clock::time_point now);

// Replies that count as delivered although the server marked them as an error (4xx but
// 429, 5xx but 502, 503, 504): one line as a spell of them starts, one as it ends.
struct ReplySpell {
  std::uint64_t errors = 0;  // in the spell so far
};

// `code` and `status` ("500 Internal Server Error") of a reply that counts as delivered.
std::optional<StoryLine> replyDelivered(ReplySpell& spell, long code, std::string_view status);
