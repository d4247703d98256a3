#include "base/Log.h"

#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include <iomanip>
#include <mutex>

namespace orvane {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;

std::ostream& operator<<(std::ostream& out, Severity severity) {
  static const char* const kNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
  const auto index = static_cast<unsigned>(severity);
  return out << (index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "INVALID");
}

// Never destroyed: a library thread that outlives main (none should, but one stuck past
// the bounded waits of the stop could) still finds the logger, and through the reference
// it holds, the logging core; with the file sink gone at exit its records go nowhere.
ProcessLoggerType& ProcessLogger() {
  static ProcessLoggerType* const logger = new ProcessLoggerType;
  return *logger;
}

namespace {

using FileSink = sinks::asynchronous_sink<sinks::text_file_backend>;

// Holds the file sink until the process ends; at exit the writer thread is stopped and
// whatever was still queued (the service's last status line comes after the final flush)
// is written before the file closes.
struct FileSinkHolder {
  boost::shared_ptr<FileSink> sink;
  ~FileSinkHolder() {
    if (!sink) return;
    logging::core::get()->remove_sink(sink);
    sink->stop();
    sink->flush();
  }
};

boost::shared_ptr<FileSink>& TheFileSink() {
  static FileSinkHolder holder;
  return holder.sink;
}

BOOST_LOG_ATTRIBUTE_KEYWORD(severityKeyword, "Severity", Severity)

}  // namespace

void SetUpLog() {
  auto core = logging::core::get();
  auto& fileSink = TheFileSink();  // constructed after the core, so destroyed before it
  core->add_global_attribute("Timestamp", logging::attributes::local_clock());

  logging::formatter formatter =
      expr::stream << expr::format_date_time<boost::posix_time::ptime>("Timestamp", "%H:%M:%S")
                   << " " << std::left << std::setw(8) << severityKeyword << expr::smessage;

  auto backend = boost::make_shared<sinks::text_file_backend>(
      logging::keywords::file_name = "logs/%Y%m%d.txt",
      logging::keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
      logging::keywords::open_mode = std::ios_base::out | std::ios_base::app,
      logging::keywords::auto_flush = true);
  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(formatter);
  sink->set_filter(expr::has_attr(severityKeyword) &&
                   expr::attr<Severity>("Severity").or_default(Severity::DEBUG) >= Severity::INFO);
  core->add_sink(sink);
  fileSink = sink;
}

void FlushLog() {
  if (auto& sink = TheFileSink()) sink->flush();
}

}  // namespace orvane
