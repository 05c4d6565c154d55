#include "form.hpp"

#include <utility>

#include "util/text.hpp"

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// "type/subtype; name=value; name=\"quoted\"" (also a Content-Disposition value,
// where `needSlash` is false). Nothing when the text does not follow that form.
std::optional<MediaType> parseMediaType(std::string_view text, bool needSlash) {
  MediaType m;
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < text.size() && isTokenChar(text[i])) ++i;
    std::string t(text.substr(start, i - start));
    for (char& c : t) c = asciiLower(c);
    return t;
  };
  skipSpace();
  m.type = token();
  if (m.type.empty()) return std::nullopt;
  if (needSlash) {
    if (i >= text.size() || text[i] != '/') return std::nullopt;
    ++i;
    std::string sub = token();
    if (sub.empty()) return std::nullopt;
    m.type += '/';
    m.type += sub;
  }
  for (;;) {
    skipSpace();
    if (i >= text.size()) return m;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    if (i >= text.size()) return m;  // a trailing ';' is harmless
    std::string name = token();
    if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < text.size()) c = text[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::size_t start = i;
      while (i < text.size() && isTokenChar(text[i])) ++i;
      if (i == start) return std::nullopt;
      value = text.substr(start, i - start);
    }
    if (m.param(name)) return std::nullopt;  // a repeated parameter is ambiguous
    m.params.emplace_back(std::move(name), std::move(value));
  }
}

// First value of `key` in "a=1&b=2" form. Only '&' separates pairs; a pair whose
// name or value holds a malformed escape is skipped, the others still count.
std::optional<std::string> urlEncodedValue(std::string_view encoded, std::string_view key) {
  while (!encoded.empty()) {
    std::size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view{} : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), SpaceAs::Plus, BadEscape::Refuse);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), SpaceAs::Plus,
                               BadEscape::Refuse);
    if (!name || !value) continue;
    if (*name == key) return value;
  }
  return std::nullopt;
}

// The text fields of a multipart/form-data body, in order; file parts are left out.
// Nothing when the body is not well formed: a form is taken whole or not at all.
std::optional<FieldList> multipartFields(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);

  // A delimiter line is the dash boundary, optional blanks, then the line end.
  auto restIsLineEnd = [](std::string_view rest) -> std::size_t {
    std::size_t k = 0;
    while (k < rest.size() && isSpace(rest[k])) ++k;
    if (rest.substr(k).starts_with("\r\n")) return k + 2;
    if (rest.substr(k).starts_with("\n")) return k + 1;
    return 0;
  };

  // Skip the preamble up to the first delimiter, which must begin a line.
  std::size_t pos = 0;
  for (;;) {
    if (body.substr(pos).starts_with(dash)) {
      std::string_view rest = body.substr(pos + dash.size());
      if (rest.starts_with("--")) return FieldList{};
      if (std::size_t n = restIsLineEnd(rest)) {
        pos += dash.size() + n;
        break;
      }
    }
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }

  FieldList fields;
  for (;;) {
    // Part headers, up to an empty line.
    std::optional<std::string> disposition;
    for (;;) {
      std::size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) return std::nullopt;
      std::string_view line = body.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) break;
      if (isSpace(line.front())) continue;  // folded continuation: ignored
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
      while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
      if (!disposition && equalsIgnoringAsciiCase(line.substr(0, colon), "Content-Disposition")) {
        disposition = std::string(value);
      }
    }

    // Content runs to the next line that is a delimiter.
    std::size_t end = pos;
    std::size_t after = 0;
    bool last = false;
    for (;;) {
      end = body.find(dash, end);
      if (end == std::string_view::npos) return std::nullopt;
      if (end > 0 && body[end - 1] == '\n') {
        std::string_view rest = body.substr(end + dash.size());
        if (rest.starts_with("--")) {
          last = true;
          break;
        }
        if (std::size_t n = restIsLineEnd(rest)) {
          after = end + dash.size() + n;
          break;
        }
      }
      end += 1;
    }
    std::size_t contentEnd = end - 1;  // drop the line end before the delimiter
    if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
    if (contentEnd < pos) contentEnd = pos;
    std::string_view content = body.substr(pos, contentEnd - pos);

    if (disposition) {
      auto d = parseMediaType(*disposition, false);
      if (d && d->type == "form-data" && !d->param("filename")) {
        const std::string* name = d->param("name");
        if (name && !name->empty()) fields.emplace_back(*name, std::string(content));
      }
    }
    if (last) return fields;
    pos = after;
  }
}

std::string formValue(std::string_view contentType, std::string_view rawQuery, std::string_view body,
                      std::string_view key) {
  auto type = parseMediaType(contentType, true);
  if (type && type->type == "application/x-www-form-urlencoded") {
    if (auto v = urlEncodedValue(body, key)) return *v;
  }
  if (auto v = urlEncodedValue(rawQuery, key)) return *v;
  if (type && type->type == "multipart/form-data") {
    const std::string* boundary = type->param("boundary");
    if (boundary) {
      if (auto fields = multipartFields(body, *boundary)) {
        for (const auto& [name, value] : *fields) {
          if (name == key) return value;
        }
      }
    }
  }
  return {};
}
