/*
 * Joins operation, subject and errno text into one message, omitting an empty subject.
 */
#include "util/error.hpp"

#include <cstring>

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
