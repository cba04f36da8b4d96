#pragma once

namespace qanto::startup {

// The agent's whole start-up road; returns once shutdown has run, and ends
// the process itself on a fatal failure.
void MustCreateAgent(int argc, char** argv);

}  // namespace qanto::startup
