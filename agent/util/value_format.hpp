#pragma once
// The console's value forms ("%v"), used by every module that prints values.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

// "[1 2 3]"; an empty list gives "[]".
std::string formatBytes(std::span<const std::uint8_t> bytes);

// "map[a:[x] b:[y z]]", names in ascending byte order.
std::string formatMultiMap(const std::map<std::string, std::vector<std::string>>& values);

// As above for a map with one value per name.
std::string formatMap(const std::map<std::string, std::string>& values);

// "{f1 f2 f3}": field values in order, separated by single spaces.
std::string formatRecord(const std::vector<std::string>& fields);
