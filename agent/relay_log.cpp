/*
 * Turns events of the relay into the few log lines worth keeping. Each function takes the story so
 * far, the event and, where it matters, the time; it updates the story and returns the lines for
 * the caller to write, often none. The link functions share one LinkStory and its budget of lines,
 * the upload functions share one ServerStory, and replyDelivered keeps a ReplySpell. The caller
 * must hand the same story to each call of a group, since a change is recognised only against the
 * state kept there.
 */
#include "relay_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace {

// Whether a line about the link may go out at `now`; a summary of the changes left out
// in the minute before comes first once that minute is over.
bool admitLinkLine(LinkStory& story, Clock::time_point now, std::vector<StoryLine>& lines) {
  if (story.minuteStart && now >= *story.minuteStart + kStoryMinute) {
    if (story.held > 0) {
      lines.push_back({false, fmt::format("Receiver link: {} more change{} in a minute not logged", story.held,
                                          story.held == 1 ? "" : "s")});
    }
    story.minuteStart.reset();
    story.linesThisMinute = 0;
    story.held = 0;
  }
  if (!story.minuteStart) story.minuteStart = now;
  // Changes at 0, 5 and 10 s get their lines and one at 20 s is held. The next, at 65 s, first
  // yields "1 more change in a minute not logged", then its own line, and starts a new minute at
  // 65 s.
  if (story.linesThisMinute >= kLinkLinesPerMinute) {
    ++story.held;
    return false;
  }
  ++story.linesThisMinute;
  return true;
}

// Reasons and addresses may carry the server's text (a reason phrase, a registered
// host): kept on one line of a bounded length, whatever they hold.
constexpr std::size_t kShownTextLimit = 300;

std::string oneLine(std::string_view text) { return shownText(text, kShownTextLimit); }

std::string plural(std::uint64_t n, std::string_view what) {
  return fmt::format("{} {}{}", n, what, n == 1 ? "" : "s");
}

}  // namespace

std::string formatSpan(Clock::duration span) {
  // Cut, not rounded: 125 s gives "2 min 5 s", and 11099 s gives "3 h 4 min" with the last 59 s
  // dropped. A negative span shows as "0 s".
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (s < 60) return fmt::format("{} s", s < 0 ? 0 : s);
  if (s < 3600) return s % 60 ? fmt::format("{} min {} s", s / 60, s % 60) : fmt::format("{} min", s / 60);
  const auto min = (s % 3600) / 60;
  return min ? fmt::format("{} h {} min", s / 3600, min) : fmt::format("{} h", s / 3600);
}

std::vector<StoryLine> linkConnected(LinkStory& story, std::string_view address, Clock::time_point now) {
  std::vector<StoryLine> lines;
  if (story.state == LinkStory::State::Up) return lines;
  const bool wasDown = story.state == LinkStory::State::Down;
  // The state moves before the budget is asked, so a change whose line is held still counts and
  // the next event is compared with the true state.
  story.state = LinkStory::State::Up;
  if (!admitLinkLine(story, now, lines)) return lines;
  if (wasDown) {
    lines.push_back({false, fmt::format("Receiver link up again: connected to {} after {} down", oneLine(address),
                                        formatSpan(now - story.downSince))});
  } else {
    lines.push_back({false, fmt::format("Receiver link up: connected to {}", oneLine(address))});
  }
  return lines;
}

std::vector<StoryLine> linkLost(LinkStory& story, std::string_view reason, Clock::time_point now) {
  std::vector<StoryLine> lines;
  // Only a link that was up can be lost. Further reports while it is down leave downSince alone,
  // so the time told on return runs from the first.
  if (story.state != LinkStory::State::Up) return lines;
  story.state = LinkStory::State::Down;
  story.downSince = now;
  if (admitLinkLine(story, now, lines)) lines.push_back({true, fmt::format("Receiver link down: {}", oneLine(reason))});
  return lines;
}

std::vector<StoryLine> linkDialFailed(LinkStory& story, std::string_view address, std::string_view reason,
                                      Clock::time_point now) {
  std::vector<StoryLine> lines;
  // Down already (after a drop, or a series before): that change is told.
  if (story.state != LinkStory::State::Unknown) return lines;
  story.state = LinkStory::State::Down;
  story.downSince = now;
  if (admitLinkLine(story, now, lines)) {
    lines.push_back(
        {true, fmt::format("Receiver link down: cannot connect to {}: {}", oneLine(address), oneLine(reason))});
  }
  return lines;
}

std::vector<StoryLine> uploadFailed(ServerStory& story, std::string_view reason, Clock::time_point now) {
  if (!story.since) {
    story.since = now;
    story.lastLine = now;
    story.failures = 1;
    return {{true,
             fmt::format("Management server not taking alarms: {}; they wait and are posted again", oneLine(reason))}};
  }
  // Counted even when no line follows, so a summary covers the whole outage: failures at 0, 20, 40
  // and 60 s give a second line at 60 s that tells of 4 failed posts.
  ++story.failures;
  if (now - story.lastLine < kStoryMinute) return {};
  story.lastLine = now;
  return {{true, fmt::format("Management server still not taking alarms after {}: {}, the last: {}",
                             formatSpan(now - *story.since), plural(story.failures, "failed post"), oneLine(reason))}};
}

std::vector<StoryLine> uploadWentThrough(ServerStory& story, std::size_t waiting, Clock::time_point now) {
  if (!story.since) return {};
  // The figures are copied out first, because the reset below clears them and makes the next
  // failure start a new outage.
  const Clock::duration span = now - *story.since;
  const std::uint64_t failures = story.failures;
  story = {};
  return {{false, fmt::format("Management server takes alarms again after {}: {} waited, {}", formatSpan(span),
                              plural(waiting, "alarm"), plural(failures, "failed post"))}};
}

std::optional<StoryLine> replyDelivered(ReplySpell& spell, long code, std::string_view status) {
  const bool outage = code == 429 || code == 502 || code == 503 || code == 504;
  const bool markedError = code >= 400 && code <= 599 && !outage;
  if (markedError) {
    // The first error of a spell reads 0 here and is logged; later ones only raise the count.
    if (spell.errors++ > 0) return std::nullopt;
    return StoryLine{true, fmt::format("Management server answered an alarm with {}: it counts as delivered and is "
                                       "not posted again; further such answers are not logged until one succeeds",
                                       oneLine(status))};
  }
  // An outage code neither starts nor ends a spell, and a good reply with no spell open has
  // nothing to tell.
  if (outage || spell.errors == 0) return std::nullopt;
  const std::uint64_t errors = spell.errors;
  spell = {};
  return StoryLine{false, fmt::format("Management server answers alarms without error again, after {} answered "
                                      "with an error",
                                      plural(errors, "alarm"))};
}
