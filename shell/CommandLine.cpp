/*
 * Builds the switch set and parses argv against it, turning a parse error or --help into usage
 * text and a return code for the caller.
 */
#include "shell/CommandLine.h"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>

#include <iostream>
#include <string>

namespace orvane {

namespace po = boost::program_options;

const char* const kBanner = "Orvane Technologies, Inc. RTSP Server 1.0.5.145884";

po::options_description MakeOptionsDescription() {
  // The line is 80 columns wide, and descriptions start at column 40 at the latest.
  po::options_description options(kBanner, 80, 40);
  options.add_options()                       //
      ("help,h", "Show usage")                //
      ("install", "Install Windows service")  //
      ("remove", "Remove Windows service");
  return options;
}

int ParseCommandLine(const po::options_description& options, int argc, const char* const argv[],
                     po::variables_map& variables, std::ostream& out) {
  std::string error;
  try {
    // No positional options: any word that is not an option is an error.
    const po::positional_options_description positional;
    po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(),
              variables);
    po::notify(variables);
  } catch (const po::error& e) {
    error = e.what();
    // Fallback for an exception whose message is empty, so the failure branch below is still
    // taken.
    if (error.empty()) error = "invalid command line";
  }
  // With no error and no --help, the program goes on. Otherwise usage is printed, and an error
  // wins over --help: "-h foo" prints usage and the error, then returns 1.
  if (error.empty() && variables.count("help") == 0) return -1;
  out << options;
  if (error.empty()) return 0;
  out << "\n" << error << "\n";
  return 1;
}

int ParseCommandLine(const po::options_description& options, int argc, const char* const argv[],
                     po::variables_map& variables) {
  return ParseCommandLine(options, argc, argv, variables, std::cout);
}

}  // namespace orvane
