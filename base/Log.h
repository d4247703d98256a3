#pragma once
// The process logger. Every thread logs through one Boost.Log severity logger:
//
//   LOG(INFO) << "client " << address << ": connected";
//
// The record is opened first; when no sink accepts it (a DEBUG record with only the
// file sink attached) the pieces after << are never formatted.

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <ostream>

namespace orvane {

enum class Severity : unsigned { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, FATAL = 4 };

// Writes the level's text as one formatted output, so a width set just before applies.
// A value outside the enumeration writes "INVALID".
std::ostream& operator<<(std::ostream& out, Severity severity);

using ProcessLoggerType = boost::log::sources::severity_logger_mt<Severity>;
ProcessLoggerType& ProcessLogger();

// Adds the "Timestamp" attribute and the asynchronous daily file sink
// "logs/%Y%m%d.txt" (relative to the working directory) with its INFO filter.
// Called once, on the service thread, before Run.
void SetUpLog();

// Waits until every record queued so far has been written to the file.
void FlushLog();

}  // namespace orvane

#define LOG(level) BOOST_LOG_SEV(::orvane::ProcessLogger(), ::orvane::Severity::level)
