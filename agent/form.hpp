#pragma once
// Decoders of the endpoint's form input: media types, URL-encoded pairs and
// multipart/form-data bodies. Pure functions over bytes, no I/O; each takes any input.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MediaType {
  std::string type;                                         // lower case, "type/subtype" or a bare disposition type
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  const std::string* param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// A Content-Type value ("type/subtype; name=value; name=\"quoted\""), or with
// `needSlash` false a Content-Disposition value. Nothing when the text does not
// follow that form, or names a parameter twice.
std::optional<MediaType> parseMediaType(std::string_view text, bool needSlash);

// The first value of `key` in "a=1&b=2" form, percent-decoded with '+' as space.
// Nothing when the key is absent.
std::optional<std::string> urlEncodedValue(std::string_view encoded, std::string_view key);

using FieldList = std::vector<std::pair<std::string, std::string>>;

// The named text fields of a multipart/form-data body, in order (file parts left
// out). Nothing when the body is not well formed.
std::optional<FieldList> multipartFields(std::string_view body, std::string_view boundary);

// The first value of `key` from, in order: a URL-encoded body (only when the content
// type says so), the query string, a multipart/form-data body. Empty when the key is
// absent or its source cannot be parsed.
std::string formValue(std::string_view contentType, std::string_view rawQuery, std::string_view body,
                      std::string_view key);
