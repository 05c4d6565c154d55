#include "util/value_format.hpp"

#include <cerrno>
#include <cstring>

#include "util/error.hpp"

Error systemError(std::string_view op, std::string_view subject, int err) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += std::strerror(err);
  return Error{std::move(text)};
}

std::string formatBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string formatMultiMap(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, list] : values) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      out += list[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

std::string formatMap(const std::map<std::string, std::string>& values) {
  std::map<std::string, std::vector<std::string>> multi;
  for (const auto& [name, value] : values) multi[name].push_back(value);
  return formatMultiMap(multi);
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
