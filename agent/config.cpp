#include "config.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/text.hpp"
#include "util/value_format.hpp"

Config config;
std::shared_mutex configMutex;

namespace {

constexpr const char* kConfigFile = "config.yaml";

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

Result<std::string> readWholeFile(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(systemError("open", path, errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", path, errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Errors about a value carry the reader's "line, column" prefix like its own errors.
Error readerError(const YAML::Node& node, const std::string& message) {
  return Error{YAML::Exception(node.Mark(), message).what()};
}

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
Result<std::int32_t> readNumber(const YAML::Node& node, const char* key) {
  if (node.IsNull()) return 0;
  if (!node.IsScalar()) {
    return std::unexpected(readerError(node, fmt::format("{}: cannot read {} as a 32-bit integer", key, kindName(node))));
  }
  const std::string& text = node.Scalar();
  if (node.Tag() != "?") {
    return std::unexpected(readerError(node, fmt::format("{}: the quoted text \"{}\" is not an integer", key, text)));
  }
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
    return std::unexpected(readerError(node, fmt::format("{}: cannot read \"{}\" as a 32-bit integer", key, text)));
  }
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 31) : (std::uint64_t{1} << 31) - 1;
  if (tooBig || magnitude > limit) {
    return std::unexpected(readerError(node, fmt::format("{}: {} is out of the 32-bit integer range", key, text)));
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}

// A text field takes the scalar's text as written, whatever type it would resolve to.
Result<std::string> readText(const YAML::Node& node, const char* key) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::unexpected(readerError(node, fmt::format("{}: cannot read {} as text", key, kindName(node))));
  return node.Scalar();
}

// Decodes into `cfg`; on an error `cfg` may be half-filled, so callers pass a copy.
MaybeError decodeInto(const std::string& text, Config& cfg) {
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return std::nullopt;  // empty document: nothing changes
    if (!root.IsMap()) return readerError(root, fmt::format("{}: the top level is {}, not a mapping", kConfigFile, root.IsSequence() ? "a sequence" : "a scalar"));
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) continue;
      const std::string& key = entry.first.Scalar();
      for (const Field& f : kFields) {
        if (key != f.key) continue;
        if (const auto* member = std::get_if<TextMember>(&f.member)) {
          Result<std::string> value = readText(entry.second, f.key);
          if (!value) return value.error();
          cfg.**member = std::move(*value);
        } else {
          Result<std::int32_t> value = readNumber(entry.second, f.key);
          if (!value) return value.error();
          cfg.*std::get<NumberMember>(f.member) = *value;
        }
      }
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

// ---- writing ----

constexpr size_t kLongestPatternText = 64;

// Texts that some typed YAML reader (1.1 or 1.2 schemas, and the common libraries'
// extensions) would read bare as null, a boolean, a number, a date or a merge key.
bool readsAsNonText(const std::string& text) {
  using std::regex;
  static const regex words(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|<<|=");
  static const regex numbers[] = {
      // YAML 1.1 integers: binary, leading-zero octal, decimal, hex, sexagesimal.
      regex("[-+]?(0b[01_]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|[1-9][0-9_]*(:[0-5]?[0-9])+)"),
      // YAML 1.1 floats (the type repository's loose pattern, underscores allowed).
      regex("[-+]?([0-9][0-9_]*)?\\.[0-9._]*([eE][-+][0-9]+)?"),
      regex("[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"),
      regex("[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"),
      // Readers that take underscores anywhere in a float's digits; with the first
      // pattern and `prefixed` below this also covers YAML 1.2's core numbers.
      regex("[-+]?(\\.[0-9]+|[0-9_]+(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"),
  };
  static const regex coreFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  // Readers that drop every underscore first and then accept any base prefix.
  static const regex prefixed("[-+]?(0[bB][01]+|0[oO][0-7]+|0[xX][0-9a-fA-F]+|[0-9]+)");
  static const regex dates(
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\\.[0-9]*)?([ \t]*(Z|[-+][0-9]{1,2}(:?[0-9]{2})?))?)?");

  if (text.empty()) return true;
  const char first = text.front();
  const bool numberStart = first == '-' || first == '+' || first == '.' || (first >= '0' && first <= '9');
  // std::regex recurses once per character, so long texts must not reach it. A form
  // above can only be that long when made of digits, separators and date letters;
  // quoting such a text needlessly costs nothing.
  if (text.size() > kLongestPatternText) {
    return numberStart && text.find_first_not_of("0123456789abcdefABCDEFxXoObB_.:+- \tTtZ") == std::string::npos;
  }
  if (std::regex_match(text, words) || std::regex_match(text, dates)) return true;
  if (!numberStart) return false;
  for (const regex& pattern : numbers) {
    if (std::regex_match(text, pattern)) return true;
  }
  std::string stripped;
  for (char c : text) {
    if (c != '_') stripped += c;
  }
  return std::regex_match(stripped, prefixed) || std::regex_match(stripped, coreFloat);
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
  bool escape = false;
  for (size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    if (!step.valid) return fail(fmt::format("{}: text is not valid UTF-8", key));
    if (needsEscape(step.codePoint)) escape = true;
    i += step.length;
  }
  if (escape) return doubleQuotedEscaped(text);
  YAML::Emitter out;
  if (readsAsNonText(text)) out << YAML::DoubleQuoted;
  out << text;
  if (!out.good()) return fail(fmt::format("{}: {}", key, out.GetLastError()));
  return std::string(out.c_str());
}

// Why `text` would not give back `cfg` when read, or nothing when it would.
MaybeError checkReadsBack(const std::string& text, const Config& cfg) {
  Config back;
  if (MaybeError err = decodeInto(text, back)) return Error{"the written text does not read back: " + err->message};
  for (const Field& f : kFields) {
    const bool same = std::visit([&](auto member) { return back.*member == cfg.*member; }, f.member);
    if (!same) return Error{fmt::format("{}: the written value would read back as a different one", f.key)};
  }
  return std::nullopt;
}

Result<std::string> (*encoderForSave)(const Config&) = &encodeConfig;

// ---- replacing the file ----

constexpr std::string_view kTempSuffix = ".tmp-";
constexpr std::size_t kTempRandomChars = 6;  // mkostemp's XXXXXX

std::string tempPattern(const char* path) {
  return fmt::format("{}{}{}", path, kTempSuffix, std::string(kTempRandomChars, 'X'));
}

// Whether `name` is one that tempPattern(kConfigFile) can turn into: mkostemp fills
// the X's with letters and digits.
bool isConfigTempName(std::string_view name) {
  const std::string prefix = fmt::format("{}{}", kConfigFile, kTempSuffix);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempRandomChars) return false;
  name.remove_prefix(prefix.size());
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Replaces `path` (a name in the working directory) so that a reader, or a power cut,
// sees either the old file or the whole new one: temp file, fsync, rename, fsync dir.
MaybeError replaceFile(const char* path, std::string_view content) {
  std::string tmp = tempPattern(path);
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return systemError("create temporary file for", path, errno);

  auto failWith = [&](std::string_view op, std::string_view subject) {
    Error err = systemError(op, subject, errno);
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // mkostemp creates 0600 and the umask must not decide the file's mode either.
  if (::fchmod(fd.get(), 0644) != 0) return failWith("chmod", tmp);
  if (!writeAll(fd.get(), content)) return failWith("write", tmp);
  if (::fsync(fd.get()) != 0) return failWith("sync", tmp);
  if (::close(fd.release()) != 0) return failWith("close", tmp);
  if (::rename(tmp.c_str(), path) != 0) return failWith("rename", fmt::format("{} {}", tmp, path));

  // The new content is in place now; syncing the directory only makes the rename
  // durable sooner, and some file systems refuse it, so its outcome is not an error.
  Fd dir(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return std::nullopt;
}

}  // namespace

MaybeError loadConfig() {
  std::unique_lock lock(configMutex);
  Result<std::string> text = readWholeFile(kConfigFile);
  if (!text) return text.error();
  // Decode into a copy so a file that fails to decode leaves the settings whole.
  Config next = config;
  if (MaybeError err = decodeInto(*text, next)) return err;
  config = std::move(next);
  return validateConfig(config);
}

MaybeError validateConfig(const Config& cfg) {
  if (cfg.CallNo.empty() || cfg.ServerAddress.empty() || cfg.RestAPIEndpoint.empty()) {
    return Error{"missing required configuration"};
  }
  return std::nullopt;
}

MaybeError updateConfigFile(const std::string& newPhoneNumber) {
  std::unique_lock lock(configMutex);
  std::string previous = std::exchange(config.CallNo, newPhoneNumber);
  // On failure the old number comes back, so memory never claims what the file lacks.
  Result<std::string> text = encoderForSave(config);
  // A file that would load as anything but what memory holds is never written.
  MaybeError unfaithful = text ? checkReadsBack(*text, config) : text.error();
  if (unfaithful) {
    config.CallNo = std::move(previous);
    return Error{fmt::format("failed to marshal config: {}", unfaithful->message)};
  }
  if (MaybeError err = replaceFile(kConfigFile, *text)) {
    config.CallNo = std::move(previous);
    return Error{fmt::format("failed to write config file: {}", err->message)};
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
        Result<std::string> value = scalarText(f.key, cfg.**member);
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

void setConfigEncoderForTests(Result<std::string> (*encoder)(const Config&)) {
  encoderForSave = encoder ? encoder : &encodeConfig;
}

LeftoverRemoval removeConfigLeftovers() {
  LeftoverRemoval result;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("."), &::closedir);
  if (!dir) {
    result.error = systemError("open directory", ".", errno);
    return result;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0 && !result.error) result.error = systemError("read directory", ".", errno);
      return result;
    }
    if (!isConfigTempName(entry->d_name)) continue;
    // Only what the writer makes: a regular file, never a link or a directory.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) == 0) {
      ++result.removed;
    } else if (!result.error) {
      result.error = systemError("remove", entry->d_name, errno);
    }
  }
}

std::string formatConfig(const Config& cfg) {
  return formatRecord({cfg.CallNo, cfg.ServerAddress, std::to_string(cfg.MaxRetries), std::to_string(cfg.ReconnectInterval),
                       std::to_string(cfg.ReadTimeout), cfg.RestAPIEndpoint, cfg.RestAPIGetDevice});
}

Config configSnapshot() {
  std::shared_lock lock(configMutex);
  return config;
}
