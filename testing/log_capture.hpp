// Captures what is logged while a test runs, as "LEVEL message" lines (level words trimmed).
// Events above `most` (by default none) count as disabled, as a filter would make them.
#pragma once

#include "log.hpp"
#include "scoped_logger.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vr_test {

class LogCapture {
 public:
  explicit LogCapture(vr_core::log::Level most = vr_core::log::Level::Trace)
      : sink_(std::make_shared<Sink>(most)), scope_(sink_) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : vr_core::log::Logger {
    explicit Sink(vr_core::log::Level most) : most(most) {}
    bool enabled(vr_core::log::Level level, std::string_view) const override { return level <= most; }
    void write(vr_core::log::Level level, std::string_view, std::string_view message) override {
      std::string word(vr_core::log::level_word(level));
      word.erase(0, word.find_first_not_of(' '));
      std::lock_guard lock(mu);
      lines.push_back(word + " " + std::string(message));
    }
    const vr_core::log::Level most;
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  vr_test::ScopedLogger scope_;
};

}  // namespace vr_test
