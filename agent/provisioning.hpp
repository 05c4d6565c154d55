#pragma once
// What follows a failed provisioning attempt. Only failures that a restart of the board
// may cure (the network, the server, a registration that cannot be applied) count
// towards it; a fault of config.yaml comes back with every boot, so for that the agent
// waits for the file to be fixed instead.
enum class AfterFailure {
  PauseAndRetry,   // pause, then the next attempt
  RereadAndRetry,  // pause, read config.yaml again, then the next attempt
  RestartBoard,    // the last attempt of a series has failed
};

struct ProvisioningTally {
  int attempts = 5;         // failures a restart may cure, in a row, before it
  int curableFailures = 0;  // of the series under way
};

// `configFault`: the attempt failed on the configuration (the lookup URL), not on the
// network or the server. A configuration fault ends the series: once the file is fixed,
// the server gets its whole series again.
AfterFailure afterFailedAttempt(ProvisioningTally& tally, bool configFault);
