// Test support for code that talks HTTP: curl's process set-up, and a stand-in served over HTTPS
// with a test CA the HTTP client trusts through SSL_CERT_FILE.
#pragma once

#include "async_fixture.hpp"
#include "http.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vr_test {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(vr_core::http::global_init()); }
};
inline ::testing::Environment* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// A folder removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vr-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An HTTPS stand-in whose CA the process trusts (SSL_CERT_FILE) while the fixture lives, and a
// plain-HTTP one beside it.
class StandinTest : public AsyncTest {
 protected:
  StandinTest() {
    auto ca = tmp_.path() / "ca.pem";
    std::ofstream(ca) << https_.pki().ca_pem;
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~StandinTest() override { unsetenv("SSL_CERT_FILE"); }

  TempDir tmp_;
  standin::Server https_{standin::Tls::On};
  standin::Server http_{standin::Tls::Off};
};

}  // namespace vr_test
