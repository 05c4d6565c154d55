#include "util/value_format.hpp"

std::string formatBytes(std::span<const std::uint8_t> bytes) {
  // Called twice for every frame: the digits go straight into one buffer sized for
  // the longest form ("255 " per byte), no string per number.
  std::string out(2 + bytes.size() * 4, '\0');
  char* p = out.data();
  *p++ = '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) *p++ = ' ';
    const unsigned b = bytes[i];
    if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
    if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
    *p++ = static_cast<char>('0' + b % 10);
  }
  *p++ = ']';
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

std::string formatMap(const std::map<std::string, std::string>& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : values) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    out += value;
    out += ']';
  }
  out += ']';
  return out;
}

std::string formatRecord(const std::vector<std::string>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i];
  }
  out += '}';
  return out;
}
