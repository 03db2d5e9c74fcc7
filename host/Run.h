#pragma once
// Start-up and shutdown of vqbridge.

#include <boost/program_options/variables_map.hpp>

// Answers help, version and "test" on stderr (true: exit status 1), or sets up
// logging, OpenSSL and the engine and runs the host (false: exit status 0).
bool run(int argc, const char* const argv[]);

// OpenSSL without a configuration file, the engine loaded, initialised and made the
// default; the steps done are undone when a later one fails.
void init();

// Creates, runs and takes down the host's components; the engine teardown last.
void runServer(const boost::program_options::variables_map& options);

// Undoes init(): unregisters, finishes and unloads the engine, cleans up OpenSSL.
void teardownEngine();
