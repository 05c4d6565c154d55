/*
 * Keeps the count in the caller's tally, so one tally must serve the whole series.
 */
#include "provisioning.hpp"

AfterFailure afterFailedAttempt(ProvisioningTally& tally, bool configFault) {
  if (configFault) {
    tally.curableFailures = 0;
    return AfterFailure::RereadAndRetry;
  }
  // Counted before comparing: with attempts at 5, the fifth failure restarts.
  if (++tally.curableFailures >= tally.attempts) return AfterFailure::RestartBoard;
  return AfterFailure::PauseAndRetry;
}
