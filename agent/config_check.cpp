// The checks that name what in a configuration file the agent cannot work with: the
// same reading as a start, then what a start would take without a word but could not
// relay alarms with.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.hpp"
#include "config_yaml.hpp"
#include "util/file.hpp"
#include "util/http_client.hpp"

namespace {

// Edit distance with adjacent swaps counted as one edit, over lower-cased letters.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known key an unknown one was probably meant to be: a slip of a few letters.
std::optional<std::string_view> nearestKey(std::string_view unknown) {
  // Long keys of known ones are far apart, so this is generous without being ambiguous.
  if (unknown.size() > 64) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (std::string_view key : configKeys()) {
    const std::size_t distance = editDistance(unknown, key);
    if (distance > std::max<std::size_t>(2, key.size() / 3)) continue;
    if (!best || distance < bestDistance) {
      best = key;
      bestDistance = distance;
    }
  }
  return best;
}

const ConfigNotes::Key* findKey(const ConfigNotes& notes, std::string_view key) {
  const ConfigNotes::Key* found = nullptr;
  for (const auto& k : notes.known) {
    if (k.key == key) found = &k;  // the last one counts, as in decoding
  }
  return found;
}

// A top-level value that opens a quote or a bracket and does not close it on its line:
// YAML lets such values run over lines, so the value swallows the keys that follow, or
// the file stops making sense further down, far from the slip.
std::vector<ConfigFinding> unclosedValues(const std::string& text) {
  std::vector<ConfigFinding> found;
  int lineNo = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos && line.ends_with(':')) colon = line.size() - 1;
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '#') continue;
    std::size_t i = line.find_first_not_of(' ', colon + 1);
    if (i == std::string_view::npos) continue;
    const char opener = line[i];
    bool closed = false;
    if (opener == '"' || opener == '\'') {
      for (++i; i < line.size() && !closed; ++i) {
        if (opener == '"' && line[i] == '\\') {
          ++i;
        } else if (line[i] == opener) {
          if (opener == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;  // '' is a quote inside single quotes
          } else {
            closed = true;
          }
        }
      }
    } else if (opener == '[' || opener == '{') {
      // Nesting only: quotes inside a flow value on one line are rare in this file.
      int depth = 0;
      for (; i < line.size(); ++i) {
        if (line[i] == '[' || line[i] == '{') ++depth;
        if (line[i] == ']' || line[i] == '}') --depth;
      }
      closed = depth <= 0;
    } else {
      continue;
    }
    if (!closed) {
      found.push_back({std::string(line.substr(0, colon)), lineNo,
                       fmt::format("the value's opening {} is not closed on its line", opener)});
    }
  }
  return found;
}

std::string unusableUrl(const std::string& url, const std::string& problem) {
  // The client's words for a blank are not plain ("Bad path"): say what it is.
  const bool blank = url.find_first_of(" \t") != std::string::npos;
  return fmt::format(
      "the HTTP client cannot use this URL ({}{}); it must be http:// or https:// followed by the "
      "server's name",
      problem, blank ? "; it holds a blank" : "");
}

// What the agent could not work with, after a decoding that succeeded.
void checkValues(const Config& cfg, const ConfigNotes& notes, std::vector<ConfigFinding>& out) {
  const auto lineOf = [&](std::string_view key) {
    const ConfigNotes::Key* k = findKey(notes, key);
    return k ? k->line : 0;
  };
  const auto required = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) return;
    const int line = lineOf(key);
    out.push_back({std::string(key), line, line ? "empty; it is required" : "missing; it is required"});
  };
  required("call_no", cfg.CallNo);
  required("server_address", cfg.ServerAddress);
  required("rest_api_endpoint", cfg.RestAPIEndpoint);

  const auto positive = [&](std::string_view key, std::int32_t value, std::string_view consequence) {
    if (value > 0) return;
    const int line = lineOf(key);
    out.push_back(
        {std::string(key), line,
         fmt::format("{}: {}", line ? fmt::format("{} is not more than 0", value) : "missing, so 0", consequence)});
  };
  positive("max_retries", cfg.MaxRetries,
           "one connection attempt per series is made, not more; give the number of attempts, e.g. 3");
  positive("reconnect_interval", cfg.ReconnectInterval,
           "connection attempts and links would follow each other with no pause; give seconds, e.g. 5");
  positive("read_timeout", cfg.ReadTimeout,
           "every link to the receiver would end at once; give the seconds to wait for a frame, e.g. 60");

  // The client's own check, so that what passes here is what a request takes.
  const auto usable = [&](std::string_view key, const std::string& url) {
    if (auto problem = httpUrlProblem(url)) out.push_back({std::string(key), lineOf(key), unusableUrl(url, *problem)});
  };
  if (!cfg.RestAPIEndpoint.empty()) usable("rest_api_endpoint", cfg.RestAPIEndpoint);
  if (cfg.RestAPIGetDevice.empty()) {
    const int line = lineOf("rest_api_get_device");
    out.push_back({"rest_api_get_device", line,
                   fmt::format("{}: the board cannot fetch its registration, so no alarm is relayed",
                               line ? "empty" : "missing")});
  } else {
    if (std::optional<std::string> problem = lookupUrlProblem(cfg.RestAPIGetDevice)) {
      out.push_back(
          {"rest_api_get_device", lineOf("rest_api_get_device"), unusableUrl(cfg.RestAPIGetDevice, *problem)});
    }
  }
}

}  // namespace

std::optional<std::string> lookupUrlProblem(const std::string& url) {
  if (url.empty()) return std::string("the registration lookup URL (rest_api_get_device) is empty");
  // As the lookup sends it: with the query appended.
  return httpUrlProblem(url + "?c=0");
}

std::string formatFinding(std::string_view file, const ConfigFinding& f) {
  std::string line(file);
  if (f.line > 0) line += fmt::format(":{}", f.line);
  line += ": ";
  if (!f.key.empty()) line += fmt::format("`{}`: ", f.key);
  line += f.message;
  return line;
}

ConfigReading checkConfigText(const std::string& text, const Config& base) {
  ConfigReading reading{.error = std::nullopt, .config = base, .findings = {}, .decoded = false};
  ConfigNotes notes;
  reading.error = decodeConfig(text, reading.config, &notes);
  std::vector<ConfigFinding>& out = reading.findings;
  const std::vector<ConfigFinding> unclosed = unclosedValues(text);
  if (reading.error) {
    ConfigFinding stop{notes.failedAt.key, notes.failedAt.line, notes.failure};
    // Where the reader gave up is past the value that was left open; that value's key is
    // named by its own finding, not the one the reader happened to stop at.
    const bool openBefore =
        std::any_of(unclosed.begin(), unclosed.end(), [&](const ConfigFinding& f) { return f.line < stop.line; });
    if (notes.readerStopped && openBefore) stop.key.clear();
    out.push_back(std::move(stop));
  } else if (notes.emptyDocument) {
    out.push_back({"", 0, "the file holds no settings"});
  }
  out.insert(out.end(), unclosed.begin(), unclosed.end());
  for (const ConfigNotes::Key& unknown : notes.unknown) {
    const std::optional<std::string_view> near = nearestKey(unknown.key);
    out.push_back({unknown.key, unknown.line,
                   near ? fmt::format("unknown key; did you mean `{}`?", *near) : std::string("unknown key")});
  }
  if (!reading.error) {
    reading.decoded = true;
    checkValues(reading.config, notes, out);
    reading.error = validateConfig(reading.config);
  }
  // In the file's order, the keys it lacks last.
  std::stable_sort(out.begin(), out.end(), [](const ConfigFinding& a, const ConfigFinding& b) {
    return (a.line == 0 ? INT_MAX : a.line) < (b.line == 0 ? INT_MAX : b.line);
  });
  return reading;
}

ConfigReading checkConfigFile(const std::string& path, const Config& base) {
  Result<std::string> text = readWholeFile(path);
  if (!text)
    return {.error = text.error(), .config = base, .findings = {{"", 0, text.error().message}}, .decoded = false};
  return checkConfigText(*text, base);
}
