#pragma once
// The host's command line and its VQBRIDGE_ environment.

#include <boost/program_options.hpp>

// The options the help prints.
boost::program_options::options_description visibleOptions();

// Command line first, then the environment; a value from the command line wins.
// Throws the options library's errors.
boost::program_options::variables_map parseOptions(int argc, const char* const argv[]);

// The option an environment variable sets: its name after "VQBRIDGE_" in lower
// case; empty (ignored) for other variables and for names that are no option.
std::string environmentOptionName(const std::string& variable);
