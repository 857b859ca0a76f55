/*
 * Serves the update feed, the packages and the usage report endpoint, and lets a test choose their
 * answers and read back what arrived. A handler notes the request and records breaches of the
 * expected form as problems, then takes mutex_ to count or store it and to answer; a breach does
 * not change the answer. Settings are read on each request, so a test can change them between two
 * calls. Paced packages differ in that a callback sends their bytes after the handler has
 * returned, at a set rate and, if asked, stopping partway.
 */
#include "support/cloud_stand_in.h"

#include <algorithm>
#include <chrono>

#include "base/json.h"

namespace kelvo::testing {

void CloudStandIn::set_update_feed(int status, std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  feed_status_ = status;
  feed_body_ = std::move(body);
}

void CloudStandIn::set_package(const std::string& name, std::string bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  packages_[name] = std::move(bytes);
}

// The bytes are shared, so a transfer under way keeps its own when a test replaces the package. A
// rate of 0 is raised to 1 because send times are divided by it.
void CloudStandIn::set_paced_package(const std::string& name, std::string bytes, uint64_t bytes_per_second,
                                     std::optional<uint64_t> stall_after) {
  std::lock_guard<std::mutex> hold(mutex_);
  paced_packages_[name] =
      PacedPackage{std::make_shared<const std::string>(std::move(bytes)), std::max<uint64_t>(bytes_per_second, 1), stall_after};
}

void CloudStandIn::set_usage_report_status(int status) {
  std::lock_guard<std::mutex> hold(mutex_);
  usage_status_ = status;
}

std::vector<std::string> CloudStandIn::usage_reports() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return usage_reports_;
}

// The count is the total since the start, not the number of new reports. Waiting releases mutex_,
// which lets the handler store a report and wake this call.
bool CloudStandIn::wait_for_usage_reports(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return usage_cv_.wait_for(hold, limit, [&] { return usage_reports_.size() >= count; });
}

size_t CloudStandIn::feed_requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return feed_requests_;
}

size_t CloudStandIn::package_requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return package_requests_;
}

void CloudStandIn::update_routes() {
  server_.Get("/releases/updates/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (req.get_header_value("User-Agent").rfind("KELVO/", 0) != 0)
      problem("feed request without the program's user agent");
    std::lock_guard<std::mutex> hold(mutex_);
    ++feed_requests_;
    res.status = feed_status_;
    if (feed_status_ != 204) res.set_content(feed_body_, "application/json");
  });
  server_.Get(R"(/packages/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (req.get_header_value("Accept") != "application/octet-stream") problem("package request Accept");
    std::lock_guard<std::mutex> hold(mutex_);
    ++package_requests_;
    if (auto paced = paced_packages_.find(req.matches[1].str()); paced != paced_packages_.end()) {
      // Copied because the callback below runs after the handler has given up the lock.
      const PacedPackage package = paced->second;
      const auto began = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
      res.set_content_provider(
          package.bytes->size(), "application/octet-stream",
          [this, package, began](size_t offset, size_t length, httplib::DataSink& sink) {
            // At the stall point the transfer goes silent until wait_released() returns; false
            // then ends it short of the announced size.
            if (package.stall_after && offset >= *package.stall_after) {
              wait_released();
              return false;
            }
            // The clock starts with the first piece, which leaves at once. At 16384 bytes per
            // second, the piece at offset 16384 leaves one second later.
            if (!*began) *began = std::chrono::steady_clock::now();
            size_t piece = std::min<size_t>(length, 16384);
            // Cutting the piece makes an offset land exactly on the stall point: with 20000, full
            // pieces of 16384 and then 3616 bytes go out.
            if (package.stall_after) piece = std::min<size_t>(piece, *package.stall_after - offset);
            // The piece leaves when the line's rate has brought the bytes before it.
            std::this_thread::sleep_until(**began + std::chrono::microseconds(offset * 1000000 / package.bytes_per_second));
            return sink.write(package.bytes->data() + offset, piece);
          });
      return;
    }
    auto it = packages_.find(req.matches[1].str());
    if (it == packages_.end()) {
      res.status = 404;
      res.set_content("no such package", "text/plain");
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  server_.Post("/api/analytics/desktop", [this](const httplib::Request& req, httplib::Response& res) {
    note(req);
    if (req.get_header_value("User-Agent").rfind("KELVO/", 0) != 0) problem("usage report user agent");
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(req.body, nullptr, false);
    std::vector<std::string> keys;
    if (body.is_object())
      for (const auto& [key, value] : body.items()) {
        keys.push_back(key);
        if (!value.is_string() || value.get<std::string>().empty()) problem("usage report value of " + key);
      }
    if (keys != std::vector<std::string>{"appVersion", "deviceId", "osVersion"})
      problem("usage report keys: " + req.body.substr(0, 400));
    // Writing the parsed body out again must give the same text, so a single space after a colon
    // is a problem.
    if (body.is_object() && body.dump() != req.body) problem("usage report not compact: " + req.body.substr(0, 400));
    std::lock_guard<std::mutex> hold(mutex_);
    usage_reports_.push_back(req.body);
    res.status = usage_status_;
    usage_cv_.notify_all();
  });
}

}  // namespace kelvo::testing
