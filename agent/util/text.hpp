#pragma once
// Small text helpers shared by the lookup, the alarm form and the endpoint.
#include <cstddef>
#include <string>
#include <string_view>

enum class SpaceAs { Percent, Plus };

// Appends `text` with every byte but A-Z a-z 0-9 - . _ ~ written as %XX (upper-case
// hex). A space becomes "%20" or, in form encoding, "+".
void appendPercentEncoded(std::string& out, std::string_view text, SpaceAs space);

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// 'a' for 'A'; every byte other than A-Z unchanged (no locale involved).
char asciiLower(char c);

// Whether the two texts differ at most in the letter case of A-Z.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// One step of strict UTF-8 decoding at text[i], by Unicode's table of well-formed
// sequences (no overlongs, surrogates or values past U+10FFFF).
struct Utf8Step {
  std::size_t length;   // the sequence's, or the maximal ill-formed part's (at least 1)
  bool valid;
  char32_t codePoint;   // when valid
};
Utf8Step decodeUtf8At(std::string_view text, std::size_t i);
