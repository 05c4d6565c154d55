#pragma once
// Small text helpers shared by the lookup, the alarm form and the endpoint.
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
