#pragma once
// Changes the settings in force under their exclusive lock, as the agent's own writers
// do. Header-only, so the support library itself needs no configuration module.
#include <mutex>
#include <shared_mutex>

#include "config.hpp"

namespace testing_support {

// Runs `change(config)` while holding configMutex exclusively.
template <class F>
void editConfig(F change) {
  std::unique_lock lock(configMutex);
  change(config);
}

}  // namespace testing_support
