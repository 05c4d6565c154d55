/*
 * Builds the status page and its JSON twin. A handler lets GET and HEAD through, currentStatus
 * gathers the agent's facts, settings and refusal counts into one StatusView, and a renderer turns
 * that view into text, which pageReply wraps with its headers. Outside text is cut by `shown` and,
 * for the page, escaped by `html` before it enters a row; rows, badges and the headline are then
 * inserted as finished HTML. In the facts, a time of 0, an empty text or a negative indicator
 * value means there is nothing to tell yet.
 */
#include "status_page.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "config.hpp"
#include "logging.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Phase = StatusFacts::Phase;

// The page's way out: every text it shows passes the scrubber all output passes.
std::string shown(std::string_view text) { return shownText(text, kStatusTextLimit); }

// Works in one pass over the original characters, so the ampersand of an entity it writes is not
// escaped again: `a<b` becomes `a&lt;b`. Both kinds of quote are covered, so the result also fits
// inside a quoted attribute.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// An outside text made safe for the page.
std::string html(std::string_view text) { return escapeHtml(shown(text)); }

// Shows at most two units and cuts the rest: 119 s is "1 min", 3725 s is "1 h 2 min" and 90000 s
// is "1 d 1 h".
std::string duration(long long seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{} d {} h", seconds / 86400, seconds % 86400 / 3600);
}

// "11:52:03 (3 min ago)" today, "2026/12/16 11:52:03 (1 d 0 h ago)" before; a time ahead
// of the clock (it was set back) has no age.
std::string when(std::time_t t, std::time_t now) {
  // The first ten characters of the stamp are the date, and the date with its space makes the
  // eleven that are erased. Dates are compared, not ages: a time of 23:59 seen at 00:01 keeps its
  // date although it is only 2 min old.
  std::string out = localStamp(t);
  if (out.substr(0, 10) == localStamp(now).substr(0, 10)) out.erase(0, 11);
  if (now >= t) out += fmt::format(" ({} ago)", duration(now - t));
  return out;
}

// Readers of the JSON get null for something that has not happened, not a time in 1970.
Json timeOrNull(std::time_t t) { return t == 0 ? Json(nullptr) : Json(static_cast<long long>(t)); }
Json textOrNull(std::string_view text) { return text.empty() ? Json(nullptr) : Json(shown(text)); }

// The time of registration is also the flag for it. Callers test this before the phase and the
// errors, so a failure noted before the success no longer counts.
bool provisioned(const StatusFacts& f) { return f.provisionedAt != 0; }

std::string_view provisioningState(const StatusFacts& f) {
  // The first match wins, so the order matters: an attempt that failed earlier leaves its error
  // time set, and a hold that came after it must still read "held", not "failing".
  // provisioningSection makes the same choices in the same order; change both together, or the
  // page and the JSON will disagree.
  if (provisioned(f)) return "done";
  if (f.phase == Phase::Starting) return "not_started";
  if (!f.provisioningHeld.empty()) return "held";
  return f.provisioningErrorAt != 0 ? "failing" : "in_progress";
}

std::string_view linkState(const StatusFacts& f) {
  // There is no default case, so a compiler that checks enum switches can point out a Phase added
  // later. The return after the switch only serves a value outside the enum.
  switch (f.phase) {
    case Phase::Starting:
    case Phase::Provisioning: return "not_started";
    case Phase::Dialling: return "dialling";
    case Phase::Connected: return "up";
    case Phase::LinkDown: return "down";
  }
  return "not_started";
}

Json indicatorJson(int line, const StatusFacts::Indicator& indicator) {
  Json j;
  j["line"] = line;
  // A negative value means the line was not written yet. It becomes null, because 0 is a real
  // state, "off".
  j["value"] = indicator.value < 0 ? Json(nullptr) : Json(indicator.value);
  j["written_at"] = timeOrNull(indicator.writtenAt);
  j["error"] = textOrNull(indicator.error);
  return j;
}

// ---- the page

enum class Tone { Ok, Warn, Bad, Idle };

// These names must match the class rules in kStyle: the badge and the headline have white text and
// get their background only from the tone's class.
std::string_view toneClass(Tone tone) {
  switch (tone) {
    case Tone::Ok: return "ok";
    case Tone::Warn: return "warn";
    case Tone::Bad: return "bad";
    case Tone::Idle: return "idle";
  }
  return "idle";
}

// `text` goes into the page as it stands, so outside text must pass through `html` before it is
// put here.
struct Headline {
  Tone tone;
  std::string text;  // HTML
};

// The one line an installer reads first: what, if anything, needs attention.
Headline headline(const StatusView& v) {
  const StatusFacts& f = v.snapshot.facts;
  // The tests run from what blocks everything to what only delays alarms, and the first match
  // wins. With the link down, 2 alarms waiting and the last upload failed, the line reads
  // "Receiver link down; 2 alarms waiting" and leaves the upload to its own section.
  if (f.stuckIn) {
    return {Tone::Bad, fmt::format("The agent is stuck in {}; the service manager will restart it", html(*f.stuckIn))};
  }
  if (!provisioned(f)) {
    if (f.phase == Phase::Starting) return {Tone::Idle, "Starting"};
    if (!f.provisioningHeld.empty()) {
      return {Tone::Bad, "Not registered: config.yaml must be fixed first (the board is not restarted for it)"};
    }
    if (f.provisioningErrorAt != 0) {
      return {Tone::Bad, fmt::format("Not registered yet: attempt {} of {}", f.attempt, f.attempts)};
    }
    return {Tone::Idle, fmt::format("Registering with the management server: attempt {} of {}", f.attempt, f.attempts)};
  }
  // Dialling counts as down here, also for the first connection after registration.
  if (f.phase != Phase::Connected) {
    return {Tone::Bad, f.waiting > 0
                           ? fmt::format("Receiver link down; {} alarm{} waiting", f.waiting, f.waiting == 1 ? "" : "s")
                           : std::string("Receiver link down")};
  }
  // A failed upload matters here only while alarms wait; with the queue empty the headline goes on
  // to "Working".
  if (f.waiting > 0 && f.lastUpload == StatusFacts::Upload::Failed) {
    return {Tone::Bad, fmt::format("{} alarm{} waiting: the management server does not take them", f.waiting,
                                   f.waiting == 1 ? "" : "s")};
  }
  // Amber, not red: alarms wait, but the latest upload did not fail, as when a burst is still
  // being worked off.
  if (f.waiting > 0) return {Tone::Warn, fmt::format("{} alarm{} waiting", f.waiting, f.waiting == 1 ? "" : "s")};
  return {Tone::Ok, "Working: receiver link up, no alarm waiting"};
}

// One section: a title, a badge and rows of label and value (values already HTML).
struct Section {
  // Title, badge and rows are inserted without escaping, so whoever fills them must pass outside
  // text through `html` first.
  std::string title;
  Tone tone;
  std::string badge;
  std::string rows;

  // Appends at once, so rows appear in the order of the calls. `error` only colours the value.
  void row(std::string_view label, std::string_view value, bool error = false) {
    rows += fmt::format("<dt>{}</dt><dd{}>{}</dd>", label, error ? " class=\"err\"" : "", value);
  }
  std::string render() const {
    return fmt::format("<section><h2>{}<span class=\"badge {}\">{}</span></h2><dl>{}</dl></section>\n", title,
                       toneClass(tone), badge, rows);
  }
};

Section provisioningSection(const StatusView& v) {
  const StatusFacts& f = v.snapshot.facts;
  const std::time_t now = v.snapshot.now;
  Section s{"Registration", Tone::Idle, "waiting", ""};
  // Each state that returns early has its own rows; what falls through to the end is an attempt
  // under way or one that failed and will be repeated.
  if (provisioned(f)) {
    s.tone = Tone::Ok;
    s.badge = "done";
    s.row("Registered", when(f.provisionedAt, now));
    s.row("Receiver", html(f.registeredReceiver));
    return s;
  }
  if (f.phase == Phase::Starting) {
    s.row("State", "not started yet");
    return s;
  }
  if (!f.provisioningHeld.empty()) {
    s.tone = Tone::Bad;
    s.badge = "held";
    s.row("Held up by", html(f.provisioningHeld), true);
    s.row("Next", "config.yaml is read again before each attempt, 60 s apart; the board is not restarted for this");
    // May be set from an attempt that failed before the hold began; without one the row is left
    // out.
    if (f.provisioningErrorAt != 0) s.row("Failed at", when(f.provisioningErrorAt, now));
    return s;
  }
  // The error time decides tone, badge and the extra rows alike, so a first attempt still running
  // shows grey "trying" with no error rows.
  s.tone = f.provisioningErrorAt != 0 ? Tone::Bad : Tone::Idle;
  s.badge = f.provisioningErrorAt != 0 ? "failing" : "trying";
  s.row("Attempt", fmt::format("{} of {}", f.attempt, f.attempts));
  if (f.provisioningErrorAt != 0) {
    s.row("Last error", html(f.provisioningError), true);
    s.row("Failed at", when(f.provisioningErrorAt, now));
    s.row("Next", "a new attempt 60 s after each failure; after the last one the board restarts");
  }
  return s;
}

// Shown only when config.yaml holds something the agent cannot work with.
Section configSection(const StatusView& v) {
  const StatusFacts& f = v.snapshot.facts;
  Section s{"Configuration", Tone::Bad, "check config.yaml", ""};
  for (const std::string& warning : f.configWarnings) s.row("Warning", html(warning), true);
  // The facts carry only part of a long list; this count tells the reader that the rows above are
  // not all of it.
  if (f.configWarningsLeftOut > 0) {
    s.row("More", fmt::format("{} more; kelvara --check-config lists them all", f.configWarningsLeftOut));
  }
  return s;
}

Section linkSection(const StatusView& v) {
  const StatusFacts& f = v.snapshot.facts;
  const std::time_t now = v.snapshot.now;
  // Starts out as the red "down" that LinkDown keeps. Dialling changes only the badge, and both go
  // on to the shared rows after the switch, while the other phases set their own tone and return
  // from inside it.
  Section s{"Receiver link", Tone::Bad, "down", ""};
  switch (f.phase) {
    case Phase::Starting:
    case Phase::Provisioning:
      s.tone = Tone::Idle;
      s.badge = "not started";
      s.row("State", "dialled once the board is registered");
      return s;
    case Phase::Connected:
      s.tone = Tone::Ok;
      s.badge = "up";
      s.row("Receiver", html(f.receiver));
      if (f.linkSince != 0) s.row("Up since", when(f.linkSince, now));
      // With the link up this error belongs to the connection before, so it is not coloured as a
      // present fault.
      if (!f.linkError.empty()) s.row("Last ended by", html(f.linkError));
      return s;
    case Phase::Dialling:
      s.badge = "dialling";
      s.row("Receiver", html(f.receiver));
      s.row("Attempt", fmt::format("{}", f.attempt));
      break;
    case Phase::LinkDown: s.row("Receiver", html(f.receiver)); break;
  }
  // linkSince holds the start of the present state, whichever that is: the same field is labelled
  // "Up since" when connected and "Down since" here.
  if (f.linkSince != 0) s.row("Down since", when(f.linkSince, now));
  if (!f.linkError.empty()) s.row("Why", html(f.linkError), true);
  if (!f.dialError.empty()) s.row("Last connection attempt", html(f.dialError), true);
  return s;
}

Section alarmsSection(const StatusView& v) {
  const StatusFacts& f = v.snapshot.facts;
  const std::time_t now = v.snapshot.now;
  Section s{"Alarms", Tone::Ok, fmt::format("{} waiting", f.waiting), ""};
  // An empty queue stays green even if the last upload failed. With 3 alarms waiting, the section
  // is red after a failed upload and amber otherwise.
  if (f.waiting > 0) s.tone = f.lastUpload == StatusFacts::Upload::Failed ? Tone::Bad : Tone::Warn;
  s.row("Waiting", fmt::format("{}", f.waiting));
  if (f.waitingSince != 0) s.row("Oldest waits since", when(f.waitingSince, now));
  // Tests the time and not the status text, because a delivered alarm can have an empty status,
  // for which the row below shows a fixed note.
  if (f.deliveredAt != 0) {
    s.row("Last delivered", when(f.deliveredAt, now));
    s.row("Server's reply",
          f.deliveredStatus.empty() ? std::string("(cut short after its head)") : html(f.deliveredStatus));
  } else {
    s.row("Last delivered", "none yet");
  }
  if (f.uploadErrorAt != 0) {
    // Red only while it is the latest outcome; once an alarm got through it is history.
    s.row("Last upload error", html(f.uploadError), f.lastUpload == StatusFacts::Upload::Failed);
    s.row("Error at", when(f.uploadErrorAt, now));
  }
  return s;
}

std::string indicatorText(const StatusFacts::Indicator& indicator, std::time_t now) {
  // The result is HTML with its own tags, so the error is escaped in here and the caller must not
  // escape the whole again, or the tags would show as text.
  if (indicator.value < 0) return "not written yet";
  std::string out = fmt::format("<b>{}</b> ({}), written {}", indicator.value ? "on" : "off", indicator.value,
                                when(indicator.writtenAt, now));
  if (!indicator.error.empty()) out += fmt::format(" <span class=\"err\">but failed: {}</span>", html(indicator.error));
  return out;
}

// "none", or per kind with refusals: "7812 not on the board's network (7792 not
// logged)", so an installer sees a flood the log keeps only a sample of.
std::string refusalsText(const RefusalCounts& counts) {
  std::string out;
  for (std::size_t k = 0; k < kRefusalKinds; ++k) {
    if (counts.refused[k] == 0) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}", counts.refused[k], refusalKindText(static_cast<RefusalKind>(k)));
    if (counts.notLogged[k] != 0) out += fmt::format(" ({} not logged)", counts.notLogged[k]);
  }
  // The kind texts are plain text and one holds an apostrophe, so the joined line is escaped once,
  // at the end.
  return out.empty() ? "none" : escapeHtml(out);
}

Json refusalsJson(const RefusalCounts& counts) {
  // Indexed by the value of RefusalKind, so the keys must stay in the enum's order. If
  // kRefusalKinds grew without a new key here, the last entry would be a null pointer. Unlike the
  // page's text, the JSON lists kinds with no refusals too, with zeros.
  static constexpr std::array<const char*, kRefusalKinds> kKeys = {"not_on_network", "cross_site", "wrong_host"};
  Json j;
  for (std::size_t k = 0; k < kRefusalKinds; ++k) {
    j[kKeys[k]] = {{"refused", counts.refused[k]}, {"not_logged", counts.notLogged[k]}};
  }
  return j;
}

Section boardSection(const StatusView& v) {
  const StatusSnapshot& snap = v.snapshot;
  Section s{"Board", Tone::Idle, html(v.version), ""};
  // The badge already holds the escaped version, so only the prefix is added.
  s.badge = "v" + s.badge;
  s.row("Phone number", html(v.phoneNumber));
  s.row("Alarms go to", html(v.alarmEndpoint));
  s.row("Registration from", html(v.registrationEndpoint));
  s.row("Server line (269)", indicatorText(snap.facts.serverLine, snap.now));
  s.row("Receiver line (270)", indicatorText(snap.facts.linkLine, snap.now));
  s.row("Refused requests", refusalsText(v.refusals));
  s.row("Running for",
        fmt::format("{} (since {})", duration(std::chrono::duration_cast<std::chrono::seconds>(snap.uptime).count()),
                    localStamp(snap.startedAt)));
  // Whether systemd started the agent is asked first, so that "off" comes with its reason: no
  // supervision at all, or supervision without an interval.
  if (!snap.supervised) {
    s.row("Watchdog", "off (not started by systemd)");
  } else if (snap.watchdog) {
    s.row("Watchdog",
          fmt::format("on, every {} s", std::chrono::duration_cast<std::chrono::seconds>(*snap.watchdog).count()));
  } else {
    s.row("Watchdog", "off (systemd gives no interval)");
  }
  return s;
}

// Passed to fmt::format as an argument, not as part of the format string, so its braces need no
// doubling. It must not refer to outside fonts, images or sheets, since the page's
// Content-Security-Policy stops them from loading.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light}
*{box-sizing:border-box}
body{margin:0;background:#eef0f3;color:#15171a;font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Noto Sans CJK KR",sans-serif}
main{max-width:46rem;margin:0 auto;padding:12px}
h1{font-size:1.25rem;margin:4px 2px 10px}
.head{padding:10px 12px;border-radius:8px;color:#fff;font-weight:600;margin:0 0 12px;overflow-wrap:anywhere}
section{background:#fff;border:1px solid #c9ced6;border-radius:8px;padding:10px 12px;margin:0 0 12px}
h2{font-size:1.05rem;margin:0 0 8px;display:flex;justify-content:space-between;align-items:center;gap:8px}
.badge{font-size:.8rem;font-weight:700;padding:2px 10px;border-radius:12px;color:#fff;white-space:nowrap}
.ok{background:#1b6e20}.warn{background:#8a4b00}.bad{background:#b3261e}.idle{background:#4f5660}
dl{margin:0;display:grid;grid-template-columns:minmax(8em,34%) minmax(0,1fr);gap:6px 14px}
dt{color:#434a54}
dd{margin:0;overflow-wrap:anywhere}
.err{color:#9b1c14}
footer{color:#434a54;font-size:.85rem;margin:4px 2px}
@media (max-width:32em){dl{grid-template-columns:minmax(0,1fr);gap:0}dt{font-size:.85rem;margin-top:6px}dt:first-child{margin-top:0}}
)";

bool readsOnly(const HTTPRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// Both replies share these headers. no-store keeps a browser from showing a stored, older state,
// and nosniff holds it to the given type, so JSON that carries outside text is not taken for HTML.
HTTPReply pageReply(std::string body, std::string_view type) {
  HTTPReply reply;
  reply.body = std::move(body);
  // Content-Security-Policy: the page holds its own style and nothing else, so a text
  // that slipped through the escaping could still neither run nor load anything; and no
  // page of another site may frame it.
  reply.headers = {
      {"Content-Type", std::string(type)},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"}};
  return reply;
}

}  // namespace

StatusView currentStatus() {
  StatusView view;
  view.snapshot = statusSnapshot();
  // One copy of the settings serves all three fields below, so they come from the same
  // configuration.
  const Config cfg = configSnapshot();
  view.phoneNumber = cfg.CallNo;
  // Both endpoints are masked before they enter the view, so neither renderer ever holds the full
  // URL.
  view.alarmEndpoint = maskUrl(cfg.RestAPIEndpoint);
  view.registrationEndpoint = maskUrl(cfg.RestAPIGetDevice);
  view.version = kKelvaraVersion;
  view.refusals = refusalCounts();
  return view;
}

std::string renderStatusJson(const StatusView& v) {
  const StatusSnapshot& snap = v.snapshot;
  const StatusFacts& f = snap.facts;
  // An ordered_json keeps its keys in the order they are added here, so moving a line changes the
  // output. Times are plain numbers of seconds, without the local formatting the page uses.
  Json j;
  j["version"] = shown(v.version);
  j["time"] = static_cast<long long>(snap.now);
  j["started_at"] = static_cast<long long>(snap.startedAt);
  j["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(snap.uptime).count();
  j["phone_number"] = shown(v.phoneNumber);
  j["alarm_endpoint"] = shown(v.alarmEndpoint);
  j["registration_endpoint"] = shown(v.registrationEndpoint);
  j["watchdog"] = {
      {"supervised", snap.supervised},
      {"enabled", snap.supervised && snap.watchdog.has_value()},
      {"interval_seconds",
       snap.watchdog ? Json(std::chrono::duration_cast<std::chrono::seconds>(*snap.watchdog).count()) : Json(nullptr)}};
  // `attempt` is one field with two uses: registration attempts before the board is registered,
  // connection attempts while dialling. It is therefore given here only until registration is done
  // and under receiver_link only in the Dialling phase; elsewhere it is null.
  const bool started = f.phase != Phase::Starting || provisioned(f);
  j["provisioning"] = {{"state", provisioningState(f)},
                       {"attempt", started && f.attempt > 0 && !provisioned(f) ? Json(f.attempt) : Json(nullptr)},
                       {"attempts", f.attempts > 0 ? Json(f.attempts) : Json(nullptr)},
                       {"held_by", textOrNull(f.provisioningHeld)},
                       {"last_error", textOrNull(f.provisioningError)},
                       {"last_error_at", timeOrNull(f.provisioningErrorAt)},
                       {"done_at", timeOrNull(f.provisionedAt)},
                       {"receiver", textOrNull(f.registeredReceiver)}};
  // Before the first dial the address and the time have no meaning yet, so both are sent as null
  // whatever the facts hold.
  const bool dialled = f.phase == Phase::Dialling || f.phase == Phase::Connected || f.phase == Phase::LinkDown;
  j["receiver_link"] = {{"state", linkState(f)},
                        {"address", dialled ? textOrNull(f.receiver) : Json(nullptr)},
                        {"attempt", f.phase == Phase::Dialling ? Json(f.attempt) : Json(nullptr)},
                        {"since", dialled ? timeOrNull(f.linkSince) : Json(nullptr)},
                        {"last_error", textOrNull(f.linkError)},
                        {"last_connect_error", textOrNull(f.dialError)}};
  // last_reply_status is null in two cases, no delivery yet or a delivery with an empty status;
  // last_delivered_at tells them apart.
  j["alarms"] = {{"waiting", f.waiting},
                 {"oldest_waiting_since", timeOrNull(f.waitingSince)},
                 {"last_delivered_at", timeOrNull(f.deliveredAt)},
                 {"last_reply_status", f.deliveredAt != 0 ? textOrNull(f.deliveredStatus) : Json(nullptr)},
                 {"last_upload_error", f.uploadErrorAt != 0 ? textOrNull(f.uploadError) : Json(nullptr)},
                 {"last_upload_error_at", timeOrNull(f.uploadErrorAt)}};
  j["indicators"] = {{"server", indicatorJson(269, f.serverLine)}, {"receiver_link", indicatorJson(270, f.linkLine)}};
  j["stuck"] =
      f.stuckIn ? Json{{"step", shown(*f.stuckIn)}, {"since", static_cast<long long>(f.stuckSince)}} : Json(nullptr);
  j["refused"] = refusalsJson(v.refusals);
  // Made an array explicitly: a default Json with nothing pushed would be written as null, and
  // readers would lose the empty list.
  Json warnings = Json::array();
  for (const std::string& warning : f.configWarnings) warnings.push_back(shown(warning));
  j["config_warnings"] = {{"lines", warnings}, {"more", f.configWarningsLeftOut}};
  // An indent of -1 puts everything on one line. The replace handler writes U+FFFD for bytes that
  // are not valid UTF-8, where the default handler would throw and the request would get no
  // status.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string renderStatusHtml(const StatusView& v) {
  const Headline head = headline(v);
  std::string page = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta http-equiv=\"refresh\" content=\"{}\">\n<title>Kelvara status</title>\n<style>{}</style></head>\n"
      "<body><main>\n<h1>Kelvara board status</h1>\n<p class=\"head {}\">{}</p>\n",
      kStatusRefreshSeconds, kStyle, toneClass(head.tone), head.text);
  // Placed ahead of the other sections and left out when there are no warnings, so a sound
  // configuration takes no space on the page.
  if (!v.snapshot.facts.configWarnings.empty()) page += configSection(v).render();
  page += provisioningSection(v).render();
  page += linkSection(v).render();
  page += alarmsSection(v).render();
  page += boardSection(v).render();
  page += fmt::format("<footer>Board time {}. This page reloads every {} s.</footer>\n</main></body></html>\n",
                      localStamp(v.snapshot.now), kStatusRefreshSeconds);
  return page;
}

// The endpoint's own 405 text, as for every other method the endpoint refuses. For HEAD
// the server sends the head of the GET reply and leaves the body out.
HTTPReply statusPageHandler(const HTTPRequest& r) {
  if (!readsOnly(r)) return errorReply(405, "Only POST method is allowed");
  return pageReply(renderStatusHtml(currentStatus()), "text/html; charset=utf-8");
}

// Takes a view of its own for each request, so a page and a JSON reply fetched one after the other
// may differ.
HTTPReply statusJsonHandler(const HTTPRequest& r) {
  if (!readsOnly(r)) return errorReply(405, "Only POST method is allowed");
  return pageReply(renderStatusJson(currentStatus()), "application/json");
}
