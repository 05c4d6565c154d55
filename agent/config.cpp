#include "config.hpp"
Config config; std::shared_mutex configMutex;
MaybeError loadConfig() { return Error{"not built yet"}; }
MaybeError validateConfig(const Config&) { return std::nullopt; }
MaybeError updateConfigFile(const std::string&) { return Error{"not built yet"}; }
Result<std::string> encodeConfig(const Config&) { return fail("not built yet"); }
std::string formatConfig(const Config&) { return "{}"; }
Config configSnapshot() { std::shared_lock l(configMutex); return config; }
