#include "log_entry.hpp"
Result<std::string> decodeEUCKR(std::span<const std::uint8_t>) { return fail("not built yet"); }
