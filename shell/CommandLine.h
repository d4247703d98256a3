#pragma once
// The command line: --help/-h, --install, --remove, switches without values.

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <ostream>

namespace orvane {

// "Orvane Technologies, Inc. RTSP Server 1.0.5.145884": the usage caption and, with
// " started.", the first log line of a run.
extern const char* const kBanner;

// The options description: caption kBanner, 80 columns, descriptions from column 40 at
// the latest; "help,h", "install", "remove" in this order.
boost::program_options::options_description MakeOptionsDescription();

// Parses argv[1..argc-1] into `variables`. Returns -1 to go on, 0 after printing usage for
// --help, 1 after printing usage and the parser's error. Prints to `out` only (standard
// output in the program).
int ParseCommandLine(const boost::program_options::options_description& options, int argc,
                     const char* const argv[], boost::program_options::variables_map& variables,
                     std::ostream& out);
int ParseCommandLine(const boost::program_options::options_description& options, int argc,
                     const char* const argv[], boost::program_options::variables_map& variables);

}  // namespace orvane
