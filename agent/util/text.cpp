#include "util/text.hpp"

#include <algorithm>

void appendPercentEncoded(std::string& out, std::string_view text, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else if (b == ' ' && space == SpaceAs::Plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
}

std::optional<std::string> percentDecode(std::string_view text, SpaceAs space, BadEscape bad) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && space == SpaceAs::Plus) {
      out += ' ';
      continue;
    }
    if (c == '%') {
      const int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (bad == BadEscape::Refuse) return std::nullopt;
    }
    out += c;
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

Utf8Step decodeUtf8At(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true, lead};
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false, 0};  // stray continuation byte, C0, C1, F5..FF
  }
  std::size_t len = 1;
  for (; len <= need; ++len) {
    if (i + len >= text.size()) break;
    const unsigned char c = byte(i + len);
    if (c < lower || c > upper) break;
    cp = (cp << 6) | (c & 0x3Fu);
    lower = 0x80;
    upper = 0xBF;
  }
  const bool valid = len == need + 1;
  return {len, valid, valid ? cp : 0};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

constexpr std::string_view kMask = "***";

bool isPortText(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "a=1&b&c=" becomes "a=***&***&c=": a value is masked, an empty one stays empty, and
// a part without '=' may itself be a token.
void appendMaskedQuery(std::string& out, std::string_view query) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (!part.empty()) out += kMask;
    } else {
      out.append(part.substr(0, eq + 1));
      if (eq + 1 < part.size()) out += kMask;
    }
    if (amp == std::string_view::npos) return;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string maskUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  const std::size_t scheme = url.find("://");
  std::size_t start = 0;
  if (scheme != std::string_view::npos && url.substr(0, scheme).find_first_of("/?#@") == std::string_view::npos) {
    start = scheme + 3;
  }
  out.append(url.substr(0, start));
  std::string_view rest = url.substr(start);
  std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::size_t at = rest.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos && !rest.starts_with('[')) {
    // No '@' in the authority, yet a "port" that is no number and an '@' further on:
    // a password holding '/', '?' or '#' cut the authority short.
    const std::size_t colon = rest.substr(0, authorityEnd).find(':');
    const bool badPort =
        colon != std::string_view::npos && !isPortText(rest.substr(colon + 1, authorityEnd - colon - 1));
    if (badPort) at = rest.rfind('@');
  }
  if (at != std::string_view::npos) {
    out += kMask;
    rest.remove_prefix(at);
    authorityEnd = std::min(rest.find_first_of("/?#", 1), rest.size());
  }
  const std::size_t query = rest.find_first_of("?#", authorityEnd);
  out.append(rest.substr(0, query));
  if (query == std::string_view::npos) return out;
  rest.remove_prefix(query);
  if (rest.front() == '?') {
    out += '?';
    const std::size_t hash = rest.find('#');
    appendMaskedQuery(out, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    if (hash == std::string_view::npos) return out;
    rest.remove_prefix(hash);
  }
  out += '#';
  if (rest.size() > 1) out += kMask;
  return out;
}
