/*
 * Rations the log lines that refused requests can cause, kind by kind, while it counts each
 * refusal. The limiter functions work on a state and a time they are given; logRefusal and
 * logDueRefusalSummaries run them on the one process-wide limiter under its mutex and write the
 * lines after releasing it. No timer ends a minute: the kind's next refusal or the collection of
 * due summaries does.
 */
#include "refusal_log.hpp"

#include <fmt/format.h>

#include <mutex>

#include "logging.hpp"
#include "util/text.hpp"

namespace {

std::size_t indexOf(RefusalKind kind) { return static_cast<std::size_t>(kind); }

RefusalKind kindAt(std::size_t i) { return static_cast<RefusalKind>(i); }

// Ends the kind's minute if it is over by `now`; its summary, if requests were held.
std::optional<std::string> endMinuteIfOver(RefusalLimiter& limiter, std::size_t kind, Clock::time_point now) {
  RefusalLimiter::Minute& minute = limiter.minutes[kind];
  // The end is inclusive: a minute begun at 0 s is over at exactly 600 s, the very time
  // nextRefusalSummary gives, so a thread that wakes then finds its summary due.
  if (!minute.start || now < *minute.start + kRefusalWindow) return std::nullopt;
  const std::uint64_t held = minute.held;
  minute = {};
  if (held == 0) return std::nullopt;
  return fmt::format("Phone endpoint: {} more refused requests not logged ({})", held, refusalKindText(kindAt(kind)));
}

std::mutex limiterMutex;
RefusalLimiter processLimiter;

}  // namespace

std::string_view refusalKindText(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::OutsideNetwork: return "not on the board's network";
    case RefusalKind::CrossSite: return "cross-site";
    case RefusalKind::WrongHost: return "wrong Host";
  }
  return "refused";
}

std::vector<std::string> admitRefusal(RefusalLimiter& limiter, RefusalKind kind, std::string line,
                                      Clock::time_point now) {
  const std::size_t k = indexOf(kind);
  std::vector<std::string> lines;
  if (auto summary = endMinuteIfOver(limiter, k, now)) lines.push_back(std::move(*summary));
  RefusalLimiter::Minute& minute = limiter.minutes[k];
  if (!minute.start) minute.start = now;
  ++limiter.counts.refused[k];
  // Refusals 1 to 10 of a minute are logged and the 11th is held. `held` starts again with each
  // minute, while `notLogged` keeps adding up for the status page.
  if (minute.logged < kRefusalLinesPerWindow) {
    ++minute.logged;
    lines.push_back(std::move(line));
  } else {
    ++minute.held;
    ++limiter.counts.notLogged[k];
  }
  return lines;
}

std::vector<std::string> dueRefusalSummaries(RefusalLimiter& limiter, Clock::time_point now) {
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < kRefusalKinds; ++k) {
    if (auto summary = endMinuteIfOver(limiter, k, now)) lines.push_back(std::move(*summary));
  }
  return lines;
}

std::optional<Clock::time_point> nextRefusalSummary(const RefusalLimiter& limiter) {
  std::optional<Clock::time_point> next;
  for (const RefusalLimiter::Minute& minute : limiter.minutes) {
    // A minute with nothing held owes no summary, so it causes no wake-up.
    if (!minute.start || minute.held == 0) continue;
    const Clock::time_point due = *minute.start + kRefusalWindow;
    if (!next || due < *next) next = due;
  }
  return next;
}

void logRefusal(RefusalKind kind, std::string line) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(limiterMutex);
    lines = admitRefusal(processLimiter, kind, std::move(line), Clock::now());
  }
  // Logged outside the limiter's lock: the log's own lock may wait for a rotation.
  for (const std::string& l : lines) logError(l);
}

std::optional<Clock::time_point> logDueRefusalSummaries() {
  std::vector<std::string> lines;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(limiterMutex);
    lines = dueRefusalSummaries(processLimiter, Clock::now());
    // Asked under the same lock and after the due minutes were reset, so a summary just taken is
    // not announced again.
    next = nextRefusalSummary(processLimiter);
  }
  for (const std::string& l : lines) logError(l);
  return next;
}

RefusalCounts refusalCounts() {
  std::lock_guard lock(limiterMutex);
  return processLimiter.counts;
}

void resetRefusalsForTests() {
  std::lock_guard lock(limiterMutex);
  processLimiter = {};
}
