#pragma once
// The installer's view of the agent on the phone endpoint: GET /status, a small HTML
// page for a phone or a laptop, and GET /status.json, the same facts for an app. Both
// are made from one snapshot of the facts the status line keeps (supervision.hpp) and
// a copy of the settings; neither shows a secret.
#include <cstddef>
#include <string>
#include <string_view>

#include "http_handler.hpp"
#include "refusal_log.hpp"
#include "supervision.hpp"

inline constexpr std::string_view kStatusPath = "/status";
inline constexpr std::string_view kStatusJsonPath = "/status.json";
// The page reloads itself this often (a meta refresh: no script).
inline constexpr int kStatusRefreshSeconds = 5;
// Neither body is ever larger, whatever the texts in it say: each outside text is cut
// to kStatusTextLimit bytes and there is a fixed number of them.
inline constexpr std::size_t kMaxStatusBodyBytes = 32 * 1024;

// What one page shows.
struct StatusView {
  StatusSnapshot snapshot;
  std::string phoneNumber;
  std::string alarmEndpoint;         // masked (maskUrl)
  std::string registrationEndpoint;  // masked (maskUrl)
  std::string version;
  RefusalCounts refusals;  // requests the endpoint refused since the start
};

// The facts now: a snapshot, the settings in force and the agent's version.
StatusView currentStatus();

// The JSON object of the manual page's STATUS PAGE section, fields in a fixed order;
// times are seconds since 1970 (UTC) or null for never.
std::string renderStatusJson(const StatusView& view);

// The HTML page: inline style, no script, nothing loaded from elsewhere; every text
// from outside escaped. Times in local time, as in the log.
std::string renderStatusHtml(const StatusView& view);

// The routes' handlers: GET and HEAD get the page (never cached); any other method
// gets the endpoint's 405 reply.
HTTPReply statusPageHandler(const HTTPRequest& r);
HTTPReply statusJsonHandler(const HTTPRequest& r);
