#include "device.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config.hpp"
#include "logging.hpp"
#include "util/console.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"

namespace {

// A registration is a few hundred bytes; anything near this is not one, and the
// board has little memory to spare for a runaway reply.
constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---------------------------------------------------------------------------
// Body clean-up before the JSON reader sees it.

// The code unit of a "\uXXXX" escape at text[i], if there is a well-formed one.
std::optional<unsigned> unicodeEscape(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexDigitValue(text[k]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The JSON reader refuses ill-formed UTF-8 and unpaired surrogate escapes inside
// strings, yet the server's text fields are to be read leniently. So: every maximal
// ill-formed UTF-8 subsequence becomes U+FFFD, and every "\uD8xx"-style escape
// without its partner becomes "\uFFFD". Outside strings such bytes make the body
// malformed either way, and the reader still rejects it.
std::string sanitizeJson(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  bool inString = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A maximal ill-formed part becomes one U+FFFD.
      const Utf8Step step = decodeUtf8At(body, i);
      if (step.valid) {
        out.append(body.substr(i, step.length));
      } else {
        out.append(kReplacement);
      }
      i += step.length;
      continue;
    }
    if (c == '"') inString = !inString;
    if (!inString || c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (auto unit = unicodeEscape(body, i)) {
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        auto next = unicodeEscape(body, i + 6);
        if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
          out.append(body.substr(i, 12));
          i += 12;
        } else {
          out.append("\\uFFFD");
          i += 6;
        }
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        out.append("\\uFFFD");
        i += 6;
      } else {
        out.append(body.substr(i, 6));
        i += 6;
      }
      continue;
    }
    // Any other escape: keep the backslash and an ASCII escaped character together
    // so an escaped quote does not end the string; the reader judges the rest.
    out.push_back(c);
    ++i;
    if (i < body.size() && static_cast<unsigned char>(body[i]) < 0x80) {
      out.push_back(body[i]);
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decoding by SAX events: no tree is built, and each member is judged as it comes.

enum class Field { Seq, OrdNo, SerialKey, CallNo, DlcIp, RecIp };

struct FieldKey {
  std::string_view key;
  Field field;
};

constexpr FieldKey kFieldKeys[] = {
    {"seq", Field::Seq},        {"ordNo", Field::OrdNo},  {"serial_key", Field::SerialKey},
    {"call_no", Field::CallNo}, {"dlc_ip", Field::DlcIp}, {"rec_ip", Field::RecIp},
};

// The keys differ even when letter case is ignored, so an exact key matches itself and
// one that differs only in ASCII letter case matches the same field.
const FieldKey* matchKey(std::string_view key) {
  for (const auto& entry : kFieldKeys) {
    if (equalsIgnoringAsciiCase(entry.key, key)) return &entry;
  }
  return nullptr;
}

bool isIntegerField(Field field) { return field == Field::Seq || field == Field::OrdNo; }

using Json = nlohmann::json;

class DeviceInfoReader final : public nlohmann::json_sax<Json> {
 public:
  // The record, or the first error met. A syntax error anywhere outranks a type
  // mismatch met before it: a malformed body is reported as malformed.
  Result<DeviceInfo> result() const {
    if (syntaxError_) return fail(*syntaxError_);
    if (typeError_) return fail(*typeError_);
    return record_;
  }

  bool null() override {
    // A null member leaves its field as it is; a null body is an empty record.
    pending_ = nullptr;
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }

  bool number_integer(number_integer_t value) override {
    if (!memberValue()) return scalar("number");
    const FieldKey* target = take();
    if (!isIntegerField(target->field)) return mismatch("number", *target);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return mismatch(fmt::format("number {}", value), *target);
    }
    setInteger(target->field, static_cast<std::int32_t>(value));
    return true;
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (!memberValue()) return scalar("number");
    const FieldKey* target = take();
    if (!isIntegerField(target->field)) return mismatch("number", *target);
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int32_t>::max())) {
      return mismatch(fmt::format("number {}", value), *target);
    }
    setInteger(target->field, static_cast<std::int32_t>(value));
    return true;
  }

  // A fraction, an exponent or an integer too large for 64 bits: never a seq/ordNo.
  bool number_float(number_float_t, const string_t& text) override {
    if (!memberValue()) return scalar("number");
    const FieldKey* target = take();
    return mismatch(isIntegerField(target->field) ? fmt::format("number {}", text) : std::string("number"), *target);
  }

  bool string(string_t& value) override {
    if (!memberValue()) return scalar("string");
    const FieldKey* target = take();
    switch (target->field) {
      case Field::SerialKey: record_.SerialKey = std::move(value); return true;
      case Field::CallNo: record_.CallNo = std::move(value); return true;
      case Field::DlcIp: record_.DLCIP = std::move(value); return true;
      case Field::RecIp: record_.RecIP = std::move(value); return true;
      default: return mismatch("string", *target);
    }
  }

  bool binary(binary_t&) override { return scalar("binary"); }

  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    pending_ = (depth_ == 1 && topIsObject_) ? matchKey(name) : nullptr;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    syntaxError_ = error.what();
    return false;
  }

 private:
  // True when the value being delivered belongs to a matched member of the record.
  bool memberValue() const { return depth_ == 1 && pending_ != nullptr; }

  const FieldKey* take() {
    const FieldKey* target = pending_;
    pending_ = nullptr;
    return target;
  }

  // A scalar no field takes: wrong at the top and for a matched member, ignored elsewhere.
  bool scalar(std::string_view kind) {
    if (depth_ == 0) {
      topMismatch(kind);
    } else if (memberValue()) {
      mismatch(kind, *take());
    }
    pending_ = nullptr;
    return true;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0) {
      if (kind == "object") {
        topIsObject_ = true;
      } else {
        topMismatch(kind);
      }
    } else if (memberValue()) {
      mismatch(kind, *take());
    }
    pending_ = nullptr;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    pending_ = nullptr;
    return true;
  }

  void topMismatch(std::string_view kind) {
    if (!typeError_) typeError_ = fmt::format("json: cannot decode {} into DeviceInfo", kind);
  }

  // Keeps reading after a mismatch, so that a later syntax error is still found.
  bool mismatch(std::string_view what, const FieldKey& target) {
    if (!typeError_) {
      typeError_ = fmt::format("json: cannot decode {} into field {} of type {}", what, target.key,
                               isIntegerField(target.field) ? "int32" : "string");
    }
    return true;
  }

  void setInteger(Field field, std::int32_t value) {
    if (field == Field::Seq) {
      record_.SeqNo = value;
    } else {
      record_.OrdNo = value;
    }
  }

  DeviceInfo record_;
  const FieldKey* pending_ = nullptr;  // the field the next value at depth 1 fills
  int depth_ = 0;
  bool topIsObject_ = false;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

}  // namespace

Result<DeviceInfo> decodeDeviceInfo(std::string_view body) {
  // The reader would skip a byte order mark, but a body is one value with optional
  // white space around it and nothing else.
  if (body.starts_with("\xEF\xBB\xBF")) return fail("json: unexpected byte order mark before the value");
  const std::string clean = sanitizeJson(body);
  DeviceInfoReader reader;
  try {
    Json::sax_parse(clean.begin(), clean.end(), &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(fmt::format("json: {}", e.what()));
  }
  return reader.result();
}

std::string percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  appendPercentEncoded(out, text, SpaceAs::Percent);
  return out;
}

Result<DeviceInfo> getDeviceInfo(const std::string& callNo) {
  const std::string lookupUrl = readSetting(&Config::RestAPIGetDevice);
  consoleWrite("Getting device info...\n");
  consoleWrite(fmt::format("url:{}\n", maskUrl(lookupUrl)));
  // Appended as is: the configured URL is the operator's, the call number is ours to encode.
  const std::string query = "?c=" + percentEncode(callNo);
  // The configured URL's secrets are masked wherever it is shown; the number is no secret.
  const std::string shownUrl = maskUrl(lookupUrl) + query;
  consoleWrite(shownUrl + "\n");

  HttpRequest request;
  request.method = "GET";
  request.url = lookupUrl + query;
  request.shownUrl = shownUrl;
  request.maxBodyBytes = kMaxReplyBytes;
  auto reply = httpRequest(request);
  if (!reply) return std::unexpected(reply.error().error);
  Result<DeviceInfo> info = decodeDeviceInfo(reply->body);
  // A failure is logged by the caller with its error; a success is logged here, so that
  // every attempt has its outcome in the log. The values are the server's: quoted and
  // escaped, and cut, so that none can forge or swell a line.
  if (info) {
    auto shown = [](const std::string& v) { return fmt::format("{:?}", v.substr(0, 64)); };
    logInfo(fmt::format("Registration lookup: found (reply {}): address {}, receiver {}", shown(reply->status),
                        shown(info->DLCIP), shown(info->RecIP)));
  }
  return info;
}
