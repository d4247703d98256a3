/*
 * Collects log records in memory by adding a synchronous Boost.Log sink for the lifetime of a
 * LogCapture and removing it in the destructor. The backend's consume copies each record's
 * severity, message and logging thread into a vector behind its own mutex. Records copies that
 * vector under the same lock, and Messages and Count (which Contains calls) filter such a copy
 * without holding the lock. Clear empties the vector without detaching the sink.
 */
#include "support/LogCapture.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <algorithm>
#include <mutex>

namespace orvane::test {

namespace sinks = boost::log::sinks;

namespace {

class CaptureBackend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  void consume(const boost::log::record_view& record) {
    // A synchronous sink: this runs on the thread that logs.
    CapturedRecord captured{Severity::DEBUG, {}, std::this_thread::get_id()};
    // A record without a Severity attribute of this type keeps DEBUG, and one without a string
    // Message keeps an empty message.
    if (auto severity = boost::log::extract<Severity>("Severity", record))
      captured.severity = *severity;
    if (auto message = boost::log::extract<std::string>("Message", record))
      captured.message = *message;
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(std::move(captured));
  }
  std::mutex mutex;
  std::vector<CapturedRecord> records;
};

}  // namespace

struct LogCapture::Impl {
  // The sink wraps this same backend, so the records that the logging core feeds it are the ones
  // Records reads.
  boost::shared_ptr<CaptureBackend> backend = boost::make_shared<CaptureBackend>();
  boost::shared_ptr<sinks::synchronous_sink<CaptureBackend>> sink =
      boost::make_shared<sinks::synchronous_sink<CaptureBackend>>(backend);
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  boost::log::core::get()->add_sink(impl_->sink);
}

// The sink removed here is the same object added in the constructor, so the capture stops with the
// object.
LogCapture::~LogCapture() { boost::log::core::get()->remove_sink(impl_->sink); }

std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(impl_->backend->mutex);
  return impl_->backend->records;
}

std::vector<std::string> LogCapture::Messages(Severity atLeast) const {
  std::vector<std::string> out;
  for (const auto& r : Records())
    if (r.severity >= atLeast) out.push_back(r.message);
  return out;
}

bool LogCapture::Contains(const std::string& message) const { return Count(message) > 0; }

std::size_t LogCapture::Count(const std::string& message) const {
  const auto records = Records();
  return std::count_if(records.begin(), records.end(),
                       [&](const CapturedRecord& r) { return r.message == message; });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(impl_->backend->mutex);
  impl_->backend->records.clear();
}

}  // namespace orvane::test
