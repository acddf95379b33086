// App-update packages: choosing the package of the service's version answer, checking it before
// anything is fetched, keeping the download folder clean, and downloading with the size and
// SHA-256 verified.
//
// Only files whose names start with "verrinvpn" (ASCII case ignored) are ever written or
// deleted. Nothing here logs; every failure is an UpdateError.
#pragma once

#include "http.hpp"
#include "models/app_version.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vr_core::update {

inline constexpr std::uint64_t kMaxDownloadBytes = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxNameLength = 128;

struct Package {
  std::string url;
  std::string sha256;  // as the service wrote it; empty when it gave none
  std::optional<std::uint64_t> size_bytes;
  friend bool operator==(const Package&, const Package&) = default;
};

struct UpdateError {
  // In this order; the order numbers the kinds.
  enum class Kind { NotHttps, BadName, NoHash, Network, Size, Hash, Io };

  Kind kind = Kind::Io;
  std::string text;           // Network and Io
  std::uint64_t expected = 0;  // Size
  std::uint64_t got = 0;       // Size

  static UpdateError of(Kind kind) { return UpdateError{kind, {}, 0, 0}; }
  static UpdateError network(std::string text) { return UpdateError{Kind::Network, std::move(text), 0, 0}; }
  static UpdateError size(std::uint64_t expected, std::uint64_t got) { return UpdateError{Kind::Size, {}, expected, got}; }
  static UpdateError io_text(std::string text) { return UpdateError{Kind::Io, std::move(text), 0, 0}; }

  // "download URL is not https", "network: HTTP 404", "size mismatch: expected 1000, got 1001"...
  std::string display() const;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// Lets Result<T, UpdateError>::value() throw.
[[noreturn]] void throw_exception_from_error(const UpdateError& e, const boost::source_location& loc);

// The package for `label` (an alternative download, label compared ignoring ASCII case; the
// exact label "ARM64" falls back to the main download), or the main download without a label.
std::optional<Package> select(const models::AppVersion& version, std::optional<std::string_view> label);

// The package's file name as written in its URL, after checking scheme (https, or http too when
// `allow_http`), digest (64 hex digits), name and product word, in this order.
Result<std::string, UpdateError> validate(const Package& package, bool allow_http);

// The last path segment of a URL when it is a safe package name: ASCII letters, digits, "+",
// "-", "." and "_", at most 128 characters, not starting with ".", with one of the extensions
// appimage, pkg, dmg, msi, exe, deb, rpm (any case).
std::optional<std::string> file_name_from_url(std::string_view url);

// Creates the folder (and parents), then requires a real directory (not a symbolic link) owned
// by the effective user, and sets its mode to 0755.
Result<void, UpdateError> prepare_dir(const std::filesystem::path& folder);

// Deletes the product's packages and partial downloads in the folder (regular files and
// symbolic links only); ignores every failure.
void clean_dir(const std::filesystem::path& folder);

// Reports (received bytes, total bytes when known) after each piece written. Called on the
// transfer's thread.
using Progress = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

// The download's waits: for the connection, and for more body data (no limit on the whole).
struct Timeouts {
  std::chrono::seconds connect{15};
  std::chrono::seconds read{60};
};

// Downloads `package` into `folder` over a client of its own (User-Agent, the time-outs, HTTPS
// only unless `allow_http`), writing "<name>.part" and renaming it to
// "<name>" once size and digest match. Gives the final path. A failed or aborted download
// removes its partial file. Downloads into one folder never overlap: a second one waits until
// the first has ended, so it can never lose its partial file to its predecessor's clean-up.
boost::asio::awaitable<Result<std::filesystem::path, UpdateError>> download(Package package,
                                                                            std::filesystem::path folder,
                                                                            bool allow_http, Progress progress,
                                                                            Timeouts timeouts = {});

// A file-system failure as UpdateError::Io with the system's message.
UpdateError io(const std::error_code& ec);
// An HTTP failure as UpdateError::Network with its label alone: "timeout", "connect" or
// "request".
UpdateError net(const http::Failure& failure);
// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace vr_core::update
