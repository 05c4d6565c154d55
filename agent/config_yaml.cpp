#include "config_yaml.hpp"

#include <regex.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/text.hpp"

namespace {

// The file's keys in the order they are written; each is a text or a number.
using TextMember = std::string Config::*;
using NumberMember = std::int32_t Config::*;
struct Field {
  const char* key;
  std::variant<TextMember, NumberMember> member;
};
constexpr Field kFields[] = {
    {"call_no", &Config::CallNo},
    {"server_address", &Config::ServerAddress},
    {"max_retries", &Config::MaxRetries},
    {"reconnect_interval", &Config::ReconnectInterval},
    {"read_timeout", &Config::ReadTimeout},
    {"rest_api_endpoint", &Config::RestAPIEndpoint},
    {"rest_api_get_device", &Config::RestAPIGetDevice},
};

// ---- reading ----

// Why a value could not be read, where. Errors about a value carry the reader's
// "line, column" prefix like its own errors.
struct ValueFailure {
  YAML::Mark mark;
  std::string reason;
};
std::unexpected<ValueFailure> valueFailure(const YAML::Node& node, std::string reason) {
  return std::unexpected(ValueFailure{node.Mark(), std::move(reason)});
}
template <class T>
using ValueResult = std::expected<T, ValueFailure>;

const char* kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "this value";
  }
}

// The digits of a YAML 1.2 core-schema integer; false when a digit is out of base.
bool accumulate(std::string_view digits, unsigned base, std::uint64_t& value, bool& tooBig) {
  if (digits.empty()) return false;
  for (char c : digits) {
    const int d = hexDigitValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    const auto digit = static_cast<unsigned>(d);
    // Keep scanning after overflow so "12x" is still reported as not a number.
    if (!tooBig) {
      value = value * base + digit;
      if (value > (std::uint64_t{1} << 31)) tooBig = true;
    }
  }
  return true;
}

// A number field takes only a plain scalar that the core schema reads as an integer:
// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+. Quoted texts, floats and words are refused.
ValueResult<std::int32_t> readNumber(const YAML::Node& node) {
  if (node.IsNull()) return 0;
  if (!node.IsScalar()) return valueFailure(node, fmt::format("cannot read {} as a 32-bit integer", kindName(node)));
  const std::string& text = node.Scalar();
  if (node.Tag() != "?") return valueFailure(node, fmt::format("the quoted text \"{}\" is not an integer", text));
  std::string_view rest = text;
  bool negative = false;
  unsigned base = 10;
  if (rest.starts_with("0x")) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.starts_with("0o")) {
    base = 8;
    rest.remove_prefix(2);
  } else if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool tooBig = false;
  if (!accumulate(rest, base, magnitude, tooBig)) {
    return valueFailure(node, fmt::format("cannot read \"{}\" as a 32-bit integer", text));
  }
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 31) : (std::uint64_t{1} << 31) - 1;
  if (tooBig || magnitude > limit)
    return valueFailure(node, fmt::format("{} is out of the 32-bit integer range", text));
  const auto value = static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}

// A text field takes the scalar's text as written, whatever type it would resolve to.
ValueResult<std::string> readText(const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return valueFailure(node, fmt::format("cannot read {} as text", kindName(node)));
  return node.Scalar();
}

int lineOf(const YAML::Mark& mark) { return mark.is_null() ? 0 : mark.line + 1; }

// The key that line `line` (1-based) of `text` starts with, if it starts with one.
std::string keyOnLine(const std::string& text, int line) {
  std::size_t start = 0;
  for (int n = 1; n < line && start != std::string::npos; ++n) {
    start = text.find('\n', start);
    if (start != std::string::npos) ++start;
  }
  if (line <= 0 || start == std::string::npos) return {};
  std::size_t end = start;
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '-'))
    ++end;
  if (end == start || end >= text.size() || text[end] != ':') return {};
  return text.substr(start, end - start);
}

// ---- writing ----

constexpr size_t kLongestPatternText = 64;

// One whole-text pattern in POSIX extended syntax. The C library's matcher keeps this
// file quick to build: std::regex's templates made it the slowest file of the project.
class Pattern {
 public:
  explicit Pattern(const char* extended) {
    const std::string anchored = fmt::format("^({})$", extended);
    if (::regcomp(&compiled_, anchored.c_str(), REG_EXTENDED | REG_NOSUB) != 0) std::abort();  // a typo below
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { ::regfree(&compiled_); }
  // `text` holds no NUL byte (a control character is quoted before it gets here).
  bool matches(const std::string& text) const { return ::regexec(&compiled_, text.c_str(), 0, nullptr, 0) == 0; }

 private:
  regex_t compiled_;
};

// Texts that some typed YAML reader (1.1 or 1.2 schemas, and the common libraries'
// extensions) would read bare as null, a boolean, a number, a date or a merge key.
bool readsAsNonText(const std::string& text) {
  static const Pattern words(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|<<|=");
  static const Pattern numbers[] = {
      // YAML 1.1 integers: binary, leading-zero octal, decimal, hex, sexagesimal.
      Pattern("[-+]?(0b[01_]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|[1-9][0-9_]*(:[0-5]?[0-9])+)"),
      // YAML 1.1 floats (the type repository's loose pattern, underscores allowed).
      Pattern("[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+][0-9]+)?"),
      Pattern("[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"),
      Pattern("[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"),
      // Readers that take underscores anywhere in a float's digits; with the first
      // pattern and `prefixed` below this also covers YAML 1.2's core numbers.
      Pattern("[-+]?(\\.[0-9]+|[0-9_]+(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"),
  };
  static const Pattern coreFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  // Readers that drop every underscore first and then accept any base prefix.
  static const Pattern prefixed("[-+]?(0[bB][01]+|0[oO][0-7]+|0[xX][0-9a-fA-F]+|[0-9]+)");
  static const Pattern dates(
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\\.[0-9]*)?([ \t]*(Z|[-+][0-9]{1,2}(:?[0-9]{2})?))?)?");

  if (text.empty()) return true;
  const char first = text.front();
  const bool numberStart = first == '-' || first == '+' || first == '.' || (first >= '0' && first <= '9');
  // Long texts skip the patterns: a form above can only be that long when made of
  // digits, separators and date letters, and quoting such a text needlessly costs nothing.
  if (text.size() > kLongestPatternText) {
    return numberStart && text.find_first_not_of("0123456789abcdefABCDEFxXoObB_.:+- \tTtZ") == std::string::npos;
  }
  if (words.matches(text) || dates.matches(text)) return true;
  if (!numberStart) return false;
  for (const Pattern& pattern : numbers) {
    if (pattern.matches(text)) return true;
  }
  std::string stripped;
  for (char c : text) {
    if (c != '_') stripped += c;
  }
  return prefixed.matches(stripped) || coreFloat.matches(stripped);
}

// Unicode's noncharacters: U+FDD0..U+FDEF and the last two code points of every plane.
bool isNoncharacter(char32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// Characters that must be escaped to survive the file: controls (YAML would take
// some for breaks or refuse them), DEL, C1 controls, line and paragraph separators,
// the byte order mark, and noncharacters, which yaml-cpp's emitter would replace
// with U+FFFD even when asked to escape them.
bool needsEscape(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         isNoncharacter(cp);
}

// A double-quoted scalar with the emitter's escapes (named ones for the common
// controls, \x, \u or \U with lower-case hex for the rest); other characters raw.
std::string doubleQuotedEscaped(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    const char32_t cp = step.codePoint;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (!needsEscape(cp)) {
          out.append(text.substr(i, step.length));
        } else if (cp <= 0xFF) {
          out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
    }
    i += step.length;
  }
  out += '"';
  return out;
}

// The scalar that stands after "key: " for `text`. yaml-cpp picks plain, single or
// double quotes; texts it would mangle or that hold line breaks we escape ourselves,
// so the file stays one line per key.
Result<std::string> scalarText(const char* key, const std::string& text) {
  if (!isValidUtf8(text)) return fail(fmt::format("{}: text is not valid UTF-8", key));
  const bool escape = !allCodePoints(text, [](char32_t cp) { return !needsEscape(cp); });
  if (escape) return doubleQuotedEscaped(text);
  YAML::Emitter out;
  if (readsAsNonText(text)) out << YAML::DoubleQuoted;
  out << text;
  if (!out.good()) return fail(fmt::format("{}: {}", key, out.GetLastError()));
  return std::string(out.c_str());
}

}  // namespace

std::vector<std::string_view> configKeys() {
  std::vector<std::string_view> keys;
  for (const Field& f : kFields) keys.emplace_back(f.key);
  return keys;
}

MaybeError decodeConfig(const std::string& text, Config& cfg, ConfigNotes* notes) {
  ConfigNotes ignored;
  ConfigNotes& seen = notes ? *notes : ignored;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) {  // empty document: nothing changes
      seen.emptyDocument = true;
      return std::nullopt;
    }
    if (!root.IsMap()) {
      seen.failedAt.line = lineOf(root.Mark());
      seen.failure = fmt::format("the top level is {}, not a mapping of keys to values",
                                 root.IsSequence() ? "a sequence" : "a scalar");
      return Error{YAML::Exception(root.Mark(), fmt::format("{}: the top level is {}, not a mapping", kConfigFile,
                                                            root.IsSequence() ? "a sequence" : "a scalar"))
                       .what()};
    }
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      const int line = lineOf(entry.first.Mark());
      const Field* field = nullptr;
      for (const Field& f : kFields) {
        if (key == f.key) field = &f;
      }
      if (!field) {
        seen.unknown.push_back({key, line});
        continue;
      }
      seen.known.push_back({key, line});
      std::optional<ValueFailure> failed;
      if (const auto* member = std::get_if<TextMember>(&field->member)) {
        ValueResult<std::string> value = readText(entry.second);
        if (value)
          cfg.*(*member) = std::move(*value);
        else
          failed = value.error();
      } else {
        ValueResult<std::int32_t> value = readNumber(entry.second);
        if (value)
          cfg.*std::get<NumberMember>(field->member) = *value;
        else
          failed = value.error();
      }
      if (failed) {
        seen.failedAt = {field->key, lineOf(failed->mark) ? lineOf(failed->mark) : line};
        seen.failure = failed->reason;
        return Error{YAML::Exception(failed->mark, fmt::format("{}: {}", field->key, failed->reason)).what()};
      }
    }
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    seen.failedAt.line = lineOf(e.mark);
    seen.failedAt.key = keyOnLine(text, seen.failedAt.line);
    seen.readerStopped = true;
    seen.failure = e.msg;
    return Error{e.what()};
  } catch (const std::exception& e) {
    seen.failure = e.what();
    return Error{e.what()};
  }
}

MaybeError checkReadsBack(const std::string& text, const Config& cfg) {
  Config back;
  if (MaybeError err = decodeConfig(text, back)) return Error{"the written text does not read back: " + err->message};
  for (const Field& f : kFields) {
    const bool same = std::visit([&](auto member) { return back.*member == cfg.*member; }, f.member);
    if (!same) return Error{fmt::format("{}: the written value would read back as a different one", f.key)};
  }
  return std::nullopt;
}

Result<std::string> encodeConfig(const Config& cfg) {
  try {
    std::string result;
    for (const Field& f : kFields) {
      result += f.key;
      result += ": ";
      if (const auto* member = std::get_if<TextMember>(&f.member)) {
        Result<std::string> value = scalarText(f.key, cfg.*(*member));
        if (!value) return value;
        result += *value;
      } else {
        result += std::to_string(cfg.*std::get<NumberMember>(f.member));
      }
      result += '\n';
    }
    return result;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
