// Captures what is logged while a test runs, as "LEVEL message" lines (level words trimmed).
#pragma once

#include "log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vr_test {

class LogCapture {
 public:
  // Install hands back the logger it replaced, which the destructor puts back; sink_ must stay
  // declared before previous_ so that it exists when install runs.
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(vr_core::log::install(sink_)) {}
  ~LogCapture() { vr_core::log::install(previous_); }

  std::vector<std::string> lines() const {
    // Returns a copy taken under the lock, because write may append from other threads at the same
    // time.
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : vr_core::log::Logger {
    bool enabled(vr_core::log::Level, std::string_view) const override { return true; }
    void write(vr_core::log::Level level, std::string_view, std::string_view message) override {
      std::string word(vr_core::log::level_word(level));
      // Only leading spaces are dropped; trailing ones stay.
      word.erase(0, word.find_first_not_of(' '));
      std::lock_guard lock(mu);
      lines.push_back(word + " " + std::string(message));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<vr_core::log::Logger> previous_;
};

}  // namespace vr_test
