/*
 * Counts log lines against a time window and lets the first few through; a window's held-back
 * count is reported only when a later line arrives after its end.
 */
#include "log_budget.hpp"

#include <fmt/format.h>

#include "logging.hpp"

Admission admitLine(LineWindow& window, LineLimit limit, Clock::time_point now) {
  Admission out;
  // With a 60 s window begun at 0 s, a line at exactly 60 s already falls outside it.
  if (window.start && now >= *window.start + limit.window) {
    out.heldBefore = window.held;
    window = {};
  }
  if (!window.start) window.start = now;
  if (window.logged < limit.lines) {
    ++window.logged;
    out.log = true;
  } else {
    ++window.held;
  }
  return out;
}

LineBudget::LineBudget(LineLimit limit, std::string summary, bool asError)
    : limit_(limit), summary_(std::move(summary)), asError_(asError) {}

void LineBudget::log(const std::string& line) { log(line, Clock::now()); }

void LineBudget::log(const std::string& line, Clock::time_point now) { log(line, now, asError_); }

void LineBudget::log(const std::string& line, Clock::time_point now, bool asError) {
  Admission admitted;
  {
    // One lock covers check and reset, so only one of two racing threads gets the held count.
    std::lock_guard lock(mu_);
    admitted = admitLine(window_, limit_, now);
  }
  // Logged outside the budget's lock: the log's own lock may wait for a rotation.
  if (admitted.heldBefore > 0)
    (asError_ ? logError : logInfo)(fmt::format(fmt::runtime(summary_), admitted.heldBefore));
  if (admitted.log) (asError ? logError : logInfo)(line);
}

// Discards any held count without a summary.
void LineBudget::resetForTests() {
  std::lock_guard lock(mu_);
  window_ = {};
}
