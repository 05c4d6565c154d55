/*
 * Percent-codes text, steps through UTF-8, and turns outside text into a form a person may see.
 * maskUrl takes a string that is one URL and lets libcurl's parse decide where the user part ends,
 * falling back on a guess from the text. maskCredentials instead scans free text for words that
 * look like URLs with a user part. shownMessage sets aside outer line feeds and hands the rest to
 * shownText, which masks first, then escapes and cuts. No state is kept between calls.
 */
#include "util/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

void appendPercentEncoded(std::string& out, std::string_view text, SpaceAs space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // The cast matters for bytes from 0x80 up: where char is signed they would be negative, and
    // the shift below would index kHex out of range.
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                            b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else if (b == ' ' && space == SpaceAs::Plus) {
      out += '+';
    } else {
      // A literal '+' also lands here and becomes "%2B", so in form encoding it stays distinct
      // from a space.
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
      // Both digits must lie inside the text, so "%4" at the very end counts as malformed. In
      // "%41", i + 2 is 2 and the size 3, which passes and gives 4 * 16 + 1, 'A'.
      const int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the digits so that decoded output is not decoded again: "%2541" gives "%41", not
        // "A".
        i += 2;
        continue;
      }
      // With KeepAsSent only the '%' itself is copied, and the characters after it go through the
      // loop in their turn: with SpaceAs::Plus, "%+1" gives "% 1".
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

// Needs i < text.size(), since the lead byte is read unchecked. The lead byte fixes how many
// continuation bytes must follow and the range of the first of them; each then adds six bits. For
// E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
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
    // The narrowed range applies to the second byte alone; later ones may be anything from 80 to
    // BF.
    lower = 0x80;
    upper = 0xBF;
  }
  // After an early break, len counts just the bytes that fitted: E2 82 41 gives length 2 and
  // invalid, so the caller resumes at 41 and loses no good character.
  const bool valid = len == need + 1;
  return {len, valid, valid ? cp : 0};
}

// Picks the shortest form by range, then writes six bits per continuation byte: U+00E9 becomes C3
// A9. A surrogate is not checked for and would come out as three ill-formed bytes.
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

bool isAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSchemeChar(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

bool isSlash(char c) { return c == '/' || c == '\\'; }

// Where "scheme:" and the slashes or backslashes after it end (libcurl takes one to
// three); 0 when the text names no scheme ("host:8080/x", "user:pw@host").
std::size_t afterScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(url[0])) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i])) return 0;
  }
  std::size_t i = colon + 1;
  // Without a slash the word may be a host or a user: "host:8080/x" has '8' after the colon and
  // gives 0.
  if (i >= url.size() || !isSlash(url[i])) return 0;
  while (i < url.size() && isSlash(url[i])) ++i;
  return i;
}

// Copies the part out and releases libcurl's own string with curl_free. Flags 0 ask for no
// percent-decoding, as the caller adds up lengths of the text as written.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// How libcurl reads the URL: where its user part starts in the text and how long it is
// as written (user, ":password", ";options"; 0 when it has none); nothing when libcurl
// refuses the URL. A URL without a scheme is read as libcurl reads a proxy, with the
// scheme guessed; libcurl takes only '/' after "scheme:" (a '\\' is the user's).
struct CurlUserPart {
  std::size_t start = 0;
  std::size_t length = 0;
};
std::optional<CurlUserPart> curlUserPart(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  // libcurl reads a C string and would stop at the NUL, so its lengths would describe a shorter
  // URL than the one being masked.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  CurlUserPart part;
  // The first try has no guessing, so success means the text names its scheme and the user part
  // follows the colon and slashes. In the second try the scheme is guessed and start stays 0.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), clientUrlFlags()) == CURLUE_OK) {
    const std::size_t colon = url.find(':');
    part.start = colon + 1;
    while (part.start < url.size() && url[part.start] == '/') ++part.start;
  } else if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), clientUrlFlags() | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (auto user = urlPart(u.get(), CURLUPART_USER)) part.length += user->size();
  if (auto password = urlPart(u.get(), CURLUPART_PASSWORD)) part.length += 1 + password->size();
  if (auto options = urlPart(u.get(), CURLUPART_OPTIONS)) part.length += 1 + options->size();
  return part;
}

constexpr std::string_view kMask = "***";

// True for an empty text too, so "host:/a@b" is not taken for a password with a slash in it.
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

// Where the user part of a URL that libcurl refuses ends ('@'), on the safe side.
std::size_t guessedUserPartEnd(std::string_view rest) {
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::size_t at = rest.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos && !rest.starts_with('[')) {
    // No '@' in the authority, yet a "port" that is no number and an '@' further on:
    // a password holding '/', '?' or '#' cut the authority short.
    const std::size_t colon = rest.substr(0, authorityEnd).find(':');
    const bool badPort =
        colon != std::string_view::npos && !isPortText(rest.substr(colon + 1, authorityEnd - colon - 1));
    if (badPort) at = rest.rfind('@');
  }
  return at;
}

}  // namespace

unsigned int clientUrlFlags() { return CURLU_NON_SUPPORT_SCHEME; }

std::string maskUrl(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  std::size_t start = afterScheme(url);
  std::size_t at = std::string_view::npos;
  const auto userPart = curlUserPart(url);
  // libcurl's lengths are used only if an '@' really stands where they end; otherwise the guess
  // further down takes over. `at` counts from `start`, as `rest` begins there.
  if (userPart && userPart->length > 0 && userPart->start + userPart->length < url.size() &&
      url[userPart->start + userPart->length] == '@') {
    start = userPart->start;
    at = userPart->length;
  }
  out.append(url.substr(0, start));
  std::string_view rest = url.substr(start);
  if (!userPart || (userPart->length > 0 && at == std::string_view::npos)) at = guessedUserPartEnd(rest);
  std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  if (at != std::string_view::npos) {
    out += kMask;
    rest.remove_prefix(at);
    // `rest` now begins with the '@', which is kept, so the old offset no longer fits and the
    // authority's end is looked up again behind it.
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
  // Both ways here leave `rest` at the '#': either there was no query or it has been removed. A
  // bare '#' gets no mask.
  out += '#';
  if (rest.size() > 1) out += kMask;
  return out;
}

namespace {

// Ends the run that may hold a URL's user part: a blank, a control byte, the end.
bool endsRun(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F;
}

// After "word:" with no slash, these cannot start or be part of a user part: they mark
// ordinary text such as "zoneNm:[a@b]" or "\"user\":\"a@b\"".
bool endsBareRun(char c) { return endsRun(c) || std::string_view("\"'<>[]{}|^`").find(c) != std::string_view::npos; }

// Tells whether the slow path is needed. Any byte outside ASCII counts, even in valid UTF-8, since
// only decoding can tell; '@' counts because without one there are no credentials to mask.
bool needsScrub(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '@') return true;
  }
  return false;
}

std::string escapedBytes(std::string_view bytes) {
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("\\x{:02X}", b);
  return out;
}

}  // namespace

std::string maskCredentials(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Everything before `copied` has been written to `out` or replaced by the mask; `from` is where
  // the next ':' is looked for.
  std::size_t copied = 0;
  std::size_t from = 0;
  // Looked up once and reused while they lie ahead, so a text of a thousand colons
  // costs a few passes over it, not one per colon.
  std::size_t nextAt = 0;
  std::size_t tokenEnd = 0;
  std::size_t nextNested = 0;
  std::size_t bareEnd = 0;
  constexpr std::size_t npos = std::string_view::npos;
  for (;;) {
    const std::size_t colon = text.find(':', from);
    if (colon == npos) break;
    from = colon + 1;
    if (nextAt != npos && nextAt < colon) nextAt = text.find('@', colon);
    if (nextAt == npos) break;
    if (tokenEnd <= colon) {
      tokenEnd = colon;
      while (tokenEnd < text.size() && !endsRun(text[tokenEnd])) ++tokenEnd;
    }
    if (nextAt >= tokenEnd) {
      from = tokenEnd;  // no '@' before the next blank: nothing to mask up to it
      continue;
    }
    // Walks back over scheme characters, but not into text already dealt with, then forward to the
    // first letter, as a scheme starts with one. With no letter the colon is passed over.
    std::size_t word = colon;
    while (word > copied && isSchemeChar(text[word - 1])) --word;
    while (word < colon && !isAsciiAlpha(text[word])) ++word;
    if (word == colon) continue;
    std::size_t begin = colon + 1;
    while (begin < tokenEnd && isSlash(text[begin])) ++begin;
    const bool slashes = begin > colon + 1;
    std::size_t end = tokenEnd;
    if (!slashes) {
      if (bareEnd < begin) {
        bareEnd = begin;
        while (bareEnd < tokenEnd && !endsBareRun(text[bareEnd])) ++bareEnd;
      }
      end = bareEnd;
      // "url:http://u:p@h": the inner URL is masked on its own.
      if (nextNested != npos && nextNested < begin) {
        const std::size_t slash = text.find(":/", begin);
        const std::size_t backslash = text.find(":\\", begin);
        nextNested = std::min(slash, backslash);
      }
      // Leaves this colon alone; the search goes on from just behind it and reaches the inner
      // URL's own colon.
      if (nextNested < end) continue;
    }
    const std::size_t at = text.substr(begin, end - begin).rfind('@');
    if (at == npos || at == 0) continue;
    // With slashes the scheme and slashes are kept. Without them the word goes too, as it may be
    // the user: for "u:p@h", word is 0, nothing is copied, and `copied` moves to the '@' at 3,
    // giving "***@h".
    out.append(text.substr(copied, (slashes ? begin : word) - copied));
    out += kMask;
    copied = begin + at;
    from = copied;
  }
  out.append(text.substr(copied));
  return out;
}

std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}... ({} bytes)", text.substr(0, end), text.size());
}

std::string shownText(std::string_view text, std::size_t limit) {
  if (!needsScrub(text)) return cutText(text, limit);
  // Masking comes before the cut: cutting first could drop the '@' and leave a password standing
  // unrecognised.
  const std::string masked = maskCredentials(text);
  std::string out;
  out.reserve(masked.size());
  for (std::size_t i = 0; i < masked.size();) {
    const Utf8Step step = decodeUtf8At(masked, i);
    const std::string_view bytes = std::string_view(masked).substr(i, step.length);
    const bool control = step.codePoint < 0x20 || (step.codePoint >= 0x7F && step.codePoint <= 0x9F);
    const std::string piece = !step.valid || control ? escapedBytes(bytes) : std::string(bytes);
    // Checked before a piece is added, so an escape or a character goes in whole or not at all.
    // The size reported is that of the text passed in, not of the masked one.
    if (out.size() + piece.size() > limit) {
      out += fmt::format("... ({} bytes)", text.size());
      return out;
    }
    out += piece;
    i += step.length;
  }
  return out;
}

std::string shownMessage(std::string_view text, std::size_t limit) {
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == '\n') ++lead;
  std::size_t tail = text.size();
  while (tail > lead && text[tail - 1] == '\n') --tail;
  const std::string_view body = text.substr(lead, tail - lead);
  if (!needsScrub(body) && body.size() <= limit) return std::string(text);
  std::string out(text.substr(0, lead));
  // The limit covers the body alone; the outer line feeds are added to it.
  out += shownText(body, limit);
  out.append(text.substr(tail));
  return out;
}
