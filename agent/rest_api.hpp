#pragma once
// Posts one alarm's form to the management server.
#include <string>

#include "log_entry.hpp"
#include "util/error.hpp"

// Succeeds once a reply has been read, whatever its status.
MaybeError sendToRESTAPIForm(const FormData& data);

// application/x-www-form-urlencoded body: fields by name, '+' for space, %XX upper-case.
std::string encodeForm(const FormData& data);
