// What the log tells of the relay, on a made-up clock: the receiver link's changes (not
// its retries) within their budget, a server outage told by its first failure, a summary
// a minute and its end, and replies marked as errors once per spell.
#include "relay_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

void PrintTo(const StoryLine& l, std::ostream* os) { *os << (l.error ? "ERROR: " : "INFO: ") << l.text; }

namespace {
using namespace std::chrono_literals;

const Clock::time_point t0{std::chrono::hours(1000)};
Clock::time_point at(Clock::duration d) { return t0 + d; }

using Lines = std::vector<StoryLine>;
StoryLine error(std::string text) { return {true, std::move(text)}; }
StoryLine info(std::string text) { return {false, std::move(text)}; }

TEST(RelayLog, SpansReadAsAPersonSaysThem) {
  const std::vector<std::pair<Clock::duration, std::string>> cases = {
      {0s, "0 s"},         {-3s, "0 s"},           {1500ms, "1 s"}, {59s, "59 s"},        {60s, "1 min"},
      {125s, "2 min 5 s"}, {3599s, "59 min 59 s"}, {3600s, "1 h"},  {3661s, "1 h 1 min"}, {49h, "49 h"},
  };
  for (const auto& [span, text] : cases) EXPECT_EQ(formatSpan(span), text);
}

// A link that cannot be made at first, comes up, drops, stays away through many retries
// and comes back: one line per change, each with its reason or how long it was down.
TEST(RelayLog, TheLinkIsToldOncePerChangeNotPerRetry) {
  LinkStory story;
  struct Step {
    Clock::duration when;
    std::function<Lines(LinkStory&, Clock::time_point)> event;
    Lines expected;
  };
  auto dialFails = [](LinkStory& s, Clock::time_point now) {
    return linkDialFailed(s, "10.0.0.9:20000", "dial tcp 10.0.0.9:20000: connect: connection refused", now);
  };
  auto connects = [](LinkStory& s, Clock::time_point now) { return linkConnected(s, "10.0.0.9:20000", now); };
  auto drops = [](LinkStory& s, Clock::time_point now) { return linkLost(s, "error reading size: EOF", now); };
  const std::vector<Step> steps = {
      {0s,
       dialFails,
       {error("Receiver link down: cannot connect to 10.0.0.9:20000: dial tcp 10.0.0.9:20000: connect: connection "
              "refused")}},
      {5s, dialFails, {}},
      {10s, dialFails, {}},
      {12s, connects, {info("Receiver link up again: connected to 10.0.0.9:20000 after 12 s down")}},
      {40s, connects, {}},  // still up: no change
      {100s, drops, {error("Receiver link down: error reading size: EOF")}},
      {100s, drops, {}},
      {105s, dialFails, {}},
      {200s, dialFails, {}},
      {225s, connects, {info("Receiver link up again: connected to 10.0.0.9:20000 after 2 min 5 s down")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(formatSpan(step.when));
    EXPECT_EQ(step.event(story, at(step.when)), step.expected);
  }
  LinkStory fresh;
  EXPECT_EQ(linkConnected(fresh, "r:20000", t0), Lines{info("Receiver link up: connected to r:20000")});
}

// The server's texts (a registered host, a reason phrase) stay on their line, and short.
TEST(RelayLog, OutsideTextInALineCannotStartAnotherOrSwellIt) {
  LinkStory story;
  EXPECT_EQ(linkConnected(story, "10.0.0.9\n2026/12/18 06:00:00 INFO: forged:20000", t0),
            Lines{info("Receiver link up: connected to 10.0.0.9\\x0A2026/12/18 06:00:00 INFO: forged:20000")});
  ServerStory server;
  const Lines lines = uploadFailed(server, std::string(1000, 'x') + "\r", t0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Management server not taking alarms: " + std::string(300, 'x') +
                               "... (1001 bytes); they wait and are posted again");
  ReplySpell spell;
  const auto line = replyDelivered(spell, 500, "500 \x1B[2Jcleared");
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find("with 500 \\x1B[2Jcleared: "), std::string::npos) << line->text;
}

// A link that drops every second (a receiver that hangs up at once) fills no log: a few
// changes a minute are told, the rest counted in one line once that minute is over.
TEST(RelayLog, AFlappingLinkStaysWithinItsBudget) {
  LinkStory story;
  std::size_t told = 0;
  for (int s = 0; s < 30; ++s) {
    told += linkConnected(story, "r:20000", at(std::chrono::seconds(s))).size();
    told += linkLost(story, "error reading size: EOF", at(std::chrono::seconds(s) + 500ms)).size();
  }
  EXPECT_EQ(told, kLinkLinesPerMinute);
  const Lines later = linkConnected(story, "r:20000", at(75s));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0],
            info(fmt::format("Receiver link: {} more changes in a minute not logged", 60 - kLinkLinesPerMinute)));
  EXPECT_EQ(later[1], info("Receiver link up again: connected to r:20000 after 45 s down"));
  // A new minute with nothing held back has no summary.
  EXPECT_EQ(linkLost(story, "x", at(200s)).size(), 1u);
}

// An outage of 2.5 minutes with a retry every 2 s: the first failure with its reason,
// then a summary a minute, then how many alarms waited and for how long.
TEST(RelayLog, AServerOutageIsItsFirstFailureASummaryAMinuteAndItsEnd) {
  ServerStory story;
  Lines lines;
  const std::string refused = "Post \"http://srv/alarm\": dial tcp srv:80: connect: connection refused";
  for (int s = 0; s <= 150; s += 2) {
    Lines got = uploadFailed(story,
                             s < 100 ? refused
                                     : "Post \"http://srv/alarm\": server unavailable: 503 "
                                       "Service Unavailable",
                             at(std::chrono::seconds(s)));
    lines.insert(lines.end(), got.begin(), got.end());
  }
  Lines back = uploadWentThrough(story, 7, at(151s));
  lines.insert(lines.end(), back.begin(), back.end());
  EXPECT_EQ(lines,
            (Lines{
                error("Management server not taking alarms: " + refused + "; they wait and are posted again"),
                error("Management server still not taking alarms after 1 min: 31 failed posts, the last: " + refused),
                error("Management server still not taking alarms after 2 min: 61 failed posts, the last: "
                      "Post \"http://srv/alarm\": server unavailable: 503 Service Unavailable"),
                info("Management server takes alarms again after 2 min 31 s: 7 alarms waited, 76 failed posts"),
            }));
  // Posts that go through with no outage say nothing; the next outage is told afresh.
  EXPECT_EQ(uploadWentThrough(story, 1, at(160s)), Lines{});
  const Lines next = uploadFailed(story, "timeout", at(170s));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].text, "Management server not taking alarms: timeout; they wait and are posted again");
  EXPECT_EQ(uploadWentThrough(story, 1, at(172s)),
            Lines{info("Management server takes alarms again after 2 s: 1 alarm waited, 1 failed post")});
}

// Replies marked as errors count as delivered: a line as a spell of them starts and one
// as it ends; the outage codes neither start nor end one (the relay posts those again).
TEST(RelayLog, RepliesMarkedAsErrorsAreToldOncePerSpell) {
  struct Reply {
    long code;
    const char* status;
    std::optional<StoryLine> expected;
  };
  const std::string starts =
      ": it counts as delivered and is not posted again; further such answers are not logged "
      "until one succeeds";
  const std::vector<Reply> replies = {
      {200, "200 OK", std::nullopt},
      {500, "500 Internal Server Error",
       error("Management server answered an alarm with 500 Internal Server Error" + starts)},
      {500, "500 Internal Server Error", std::nullopt},
      {404, "404 Not Found", std::nullopt},
      {503, "503 Service Unavailable", std::nullopt},
      {429, "429 Too Many Requests", std::nullopt},
      {302, "302 Found",
       info("Management server answers alarms without error again, after 3 alarms answered with an "
            "error")},
      {201, "201 Created", std::nullopt},
      {400, "400 Bad Request", error("Management server answered an alarm with 400 Bad Request" + starts)},
      {599, "599 Odd", std::nullopt},
      {204, "204 No Content",
       info("Management server answers alarms without error again, after 2 alarms answered with an error")},
      {502, "502 Bad Gateway", std::nullopt},
      {504, "504 Gateway Timeout", std::nullopt},
  };
  ReplySpell spell;
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.status);
    EXPECT_EQ(replyDelivered(spell, r.code, r.status), r.expected);
  }
}
}  // namespace
