#pragma once
// Small text helpers shared by the lookup, the alarm form and the endpoint.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

enum class SpaceAs { Percent, Plus };

// Appends `text` with every byte but A-Z a-z 0-9 - . _ ~ written as %XX (upper-case
// hex). A space becomes "%20" or, in form encoding, "+".
void appendPercentEncoded(std::string& out, std::string_view text, SpaceAs space);

// What percentDecode does with a '%' that is not followed by two hex digits.
enum class BadEscape { Refuse, KeepAsSent };

// %XX becomes the byte XX; with SpaceAs::Plus a '+' becomes a space (form encoding),
// otherwise it stays. A malformed escape makes the whole text nothing (Refuse) or
// stays as sent (KeepAsSent).
std::optional<std::string> percentDecode(std::string_view text, SpaceAs space, BadEscape bad);

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// 'a' for 'A'; every byte other than A-Z unchanged (no locale involved).
char asciiLower(char c);

// Whether the two texts differ at most in the letter case of A-Z.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// One step of strict UTF-8 decoding at text[i], by Unicode's table of well-formed
// sequences (no overlongs, surrogates or values past U+10FFFF).
struct Utf8Step {
  std::size_t length;  // the sequence's, or the maximal ill-formed part's (at least 1)
  bool valid;
  char32_t codePoint;  // when valid
};
Utf8Step decodeUtf8At(std::string_view text, std::size_t i);

// Whether `text` is well-formed UTF-8 and every code point in it satisfies `keep`.
template <class Predicate>
bool allCodePoints(std::string_view text, Predicate keep) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decodeUtf8At(text, i);
    if (!step.valid || !keep(step.codePoint)) return false;
    i += step.length;
  }
  return true;
}

inline bool isValidUtf8(std::string_view text) {
  return allCodePoints(text, [](char32_t) { return true; });
}

// A URL as a person may see it (page, log, console, error texts): the user name and
// password, every query value and the fragment each become "***"; scheme, host,
// port, path and the names of the query keys stay. "https://u:p@h/a?key=K&c=1#f" is
// "https://***@h/a?key=***&c=***#***". Where the user part ends is libcurl's reading
// (the HTTP client's flags, and a guessed scheme as for a proxy), so the mask and the
// client cannot disagree; a URL libcurl refuses is masked on the safe side: in
// "http://u:p/w@h" the part before the last '@' may be a password that holds a '/'.
std::string maskUrl(std::string_view url);

// The flags the HTTP client parses a configured URL with (curl_url_set).
unsigned int clientUrlFlags();

// ---- What a person is shown: the log file, the console, the status page and JSON,
// the service manager's status line and the field tool all pass their text through
// these, at the point where it leaves for a person.

// Outside text (a reason phrase, an error, a name) in one message is cut to this.
inline constexpr std::size_t kOutsideTextLimit = 200;
inline constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);

// Masks the user part of everything in `text` that looks like a URL with credentials:
// a scheme, ':', any number of '/' or '\', and a user part up to the last '@' before
// a blank ("Unsupported proxy syntax in 'http://***@127.0.0.1:3128'"). Without slashes
// the word before the ':' may be the user ("u:p@h" gives "***@h").
std::string maskCredentials(std::string_view text);

// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence, with
// "... (N bytes)" after a cut (N the whole text's size).
std::string cutText(std::string_view text, std::size_t limit);

// One line for a person: credentials masked, control bytes (line feeds included), DEL,
// C1 controls and bytes that are not UTF-8 written as \xNN, then cut to `limit` as
// cutText does (an escape is never split). Its own output comes back unchanged.
std::string shownText(std::string_view text, std::size_t limit = kNoCut);

// A message as the log and the console show it: as shownText, except that line feeds
// at its very start and end, which are the agent's own, stay. No outside text inside
// it can start a line, move the cursor or end the line early.
std::string shownMessage(std::string_view text, std::size_t limit = kNoCut);

// Appends the UTF-8 form of `cp`, a Unicode scalar value (not a surrogate, at most
// U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);
