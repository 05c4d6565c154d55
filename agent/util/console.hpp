#pragma once
#include <string_view>

// Writes the text to standard output in one write(2) call (retrying only the rest
// of a short write), so messages of different threads never mix mid-line and their
// order on a pipe or file is the order of the calls. Failures are ignored.
void consoleWrite(std::string_view text);
