#pragma once
// Percent-encoding shared by the lookup's query, the alarm form and the endpoint's decoding.
#include <string>
#include <string_view>

enum class SpaceAs { Percent, Plus };

// Appends `text` with every byte but A-Z a-z 0-9 - . _ ~ written as %XX (upper-case
// hex). A space becomes "%20" or, in form encoding, "+".
void appendPercentEncoded(std::string& out, std::string_view text, SpaceAs space);

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);
