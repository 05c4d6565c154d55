#pragma once
// The console's forms of byte lists, maps and records, used by every module that
// prints values.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

// "[1 2 3]"; an empty list gives "[]".
std::string formatBytes(std::span<const std::uint8_t> bytes);

// "map[a:[x] b:[y]]", names in ascending byte order, each value in its own brackets.
std::string formatMap(const std::map<std::string, std::string>& values);

// "{f1 f2 f3}": field values in order, separated by single spaces.
std::string formatRecord(const std::vector<std::string>& fields);
