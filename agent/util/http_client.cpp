#include "util/http_client.hpp"
std::expected<HttpReply, HttpFailure> httpRequest(const HttpRequest&) { return std::unexpected(HttpFailure{Error{"not built yet"}}); }
std::string formatHeaders(const std::vector<std::pair<std::string, std::string>>&) { return "map[]"; }
