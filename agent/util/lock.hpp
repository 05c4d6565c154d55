#pragma once
// A bounded wait for a lock, for the stop path only.
#include <chrono>
#include <mutex>
#include <thread>

#include "util/fd.hpp"

// Takes `lock`'s mutex if it comes free within `within`; false if it did not. It asks
// with try_lock every few milliseconds instead of a timed lock: std::timed_mutex waits in
// pthread_mutex_clocklock, which ThreadSanitizer does not see, so every later unlock
// would be reported as one of an unlocked mutex. A stop can afford the polling.
template <class Mutex>
bool tryLockWithin(std::unique_lock<Mutex>& lock, std::chrono::milliseconds within) {
  const Deadline until = Clock::now() + within;
  for (;;) {
    if (lock.try_lock()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
