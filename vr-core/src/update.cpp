/*
 * Checks, fetches and stores app-update packages. `select` picks a Package from the service's
 * version answer, and `validate` checks scheme, digest and file name before any network use.
 * `download` then takes a per-folder lease from the process-wide FolderLeases, prepares and cleans
 * the folder, and streams the body through a Sha256 into a PartFile. It renames the partial file
 * into place only after size and digest match. The lease lives in the coroutine frame for the
 * whole download, so a later download into the same folder cleans it only after the earlier one
 * has finished with its partial file.
 */
#include "update.hpp"

#include "api.hpp"
#include "async/park.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <stdexcept>

namespace vr_core::update {
namespace {

namespace fs = std::filesystem;

// Prefix, compared after ASCII lower-casing, that a name must carry before validate accepts it or
// clean_dir deletes it.
constexpr std::string_view kProduct = "verrinvpn";
// Accepted extensions in lower case; file_name_from_url lower-cases the candidate's extension
// before the lookup, so "App.DEB" matches "deb".
constexpr std::array<std::string_view, 7> kExtensions = {"appimage", "pkg", "dmg", "msi", "exe", "deb", "rpm"};

// Only A to Z change; bytes of 0x80 and above pass through unchanged, so non-ASCII letters keep
// their case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case is ignored for ASCII letters only; the size test comes first and spares the two lowered
// copies when the lengths differ.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// The bytes allowed in a package name: no slash, percent sign, space or non-ASCII byte, so an
// accepted name is a single segment that needs no decoding.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

// Exactly 64 hex digits of either case, the written length of a SHA-256 digest; download also
// compares the computed digest ignoring case.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Reads errno, so it must run right after the failing system call, before any other call can
// overwrite it.
UpdateError errno_error() { return io(std::error_code(errno, std::generic_category())); }

// Folders with a download in progress, so that downloads into one folder run one at a time.
class FolderLeases : public async::detail::Parking {
 public:
  // One registry per process; acquire hands the same shared_ptr to each Lease, so an outstanding
  // lease keeps the registry alive.
  static std::shared_ptr<FolderLeases> instance() {
    static const auto leases = std::make_shared<FolderLeases>();
    return leases;
  }

  // Held until destroyed; the coroutine frame of a download owns it, so an aborted download
  // releases its folder only once it has stopped touching it.
  class Lease {
   public:
    Lease(std::shared_ptr<FolderLeases> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
    Lease(Lease&&) = delete;
    // Frees the key under the parking mutex and then wakes the parked acquirers so that one of
    // them can claim the folder.
    ~Lease() {
      std::lock_guard lock(owner_->mu);
      owner_->busy_.erase(key_);
      owner_->notify();
    }

   private:
    std::shared_ptr<FolderLeases> owner_;
    std::string key_;
  };

  // Parks until the key looks free, then claims it under the mutex. If another waiter claimed it
  // between the wake-up and the lock, insert fails and the loop parks again. `self` keeps the
  // registry alive across suspensions, and the key is copied into the Lease.
  boost::asio::awaitable<std::unique_ptr<Lease>> acquire(std::string key) {
    auto self = std::static_pointer_cast<FolderLeases>(shared_from_this());
    for (;;) {
      co_await park_until([&] { return !busy_.contains(key); });
      std::lock_guard lock(mu);
      if (busy_.insert(key).second) break;
    }
    co_return std::make_unique<Lease>(self, key);
  }

 private:
  // Keys of the leased folders; a key is inserted only by acquire and erased only by the
  // destructor of its Lease.
  std::set<std::string> busy_;
};

// Normalised key so that "dl", "./dl/" and an absolute spelling of the same folder share one
// lease. weakly_canonical resolves the part of the path that exists. On an error, the folder as
// given, lexically normalised, is the key.
std::string folder_key(const fs::path& folder) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  return (ec ? folder : canonical).lexically_normal().string();
}

// SHA-256 over the pieces of a body.
class Sha256 {
 public:
  // Throws when OpenSSL cannot set up a SHA-256 context. In download this is an exception out of
  // the coroutine, not an UpdateError.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 unavailable");
  }
  void add(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }
  // Finalises the context, so it is meant to be called once. `size` is the length OpenSSL reports,
  // 32 bytes for SHA-256, which becomes 64 hex digits.
  std::string hex_digest() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
    return hex(std::span(digest.data(), size));
  }

 private:
  // Deleter so that the unique_ptr frees the context with OpenSSL's own function.
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The partial download: created new, written piece by piece, flushed, removed unless kept.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  // Closes before removing. Only a file this object created is removed, so a file that was already
  // there when create failed is left alone.
  ~PartFile() {
    close();
    if (created_ && !kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  Result<void, UpdateError> create() {
    // O_CREAT with O_EXCL fails on any existing entry, a symbolic link included, instead of
    // writing through it; clean_dir has removed stale ".part" files beforehand.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) return errno_error();
    created_ = true;
    return {};
  }
  bool created() const { return created_; }

  // Loops because write may store fewer bytes than asked. EINTR retries the same piece, and a
  // zero-byte write becomes an I/O error so the loop cannot spin.
  Result<void, UpdateError> write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_error();
      if (n == 0) return io(std::make_error_code(std::errc::io_error));
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes the written data to disk; download calls it before checking size and digest and before
  // the rename.
  Result<void, UpdateError> sync() {
    if (::fsync(fd_) != 0) return errno_error();
    return {};
  }

  // close's result is not examined; download runs sync before this call.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Leaves the file in place (it was renamed, or the rename failed and clean_dir will see it).
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
  // created_ decides whether the destructor may remove the file, and kept_ turns that removal off.
  bool created_ = false;
  bool kept_ = false;
};

}  // namespace

// Network and Io append their text to a prefix, and Size shows both byte counts. The trailing
// return covers a Kind value outside the enumerators.
std::string UpdateError::display() const {
  switch (kind) {
    case Kind::NotHttps: return "download URL is not https";
    case Kind::BadName: return "unexpected file name in the download URL";
    case Kind::NoHash: return "no valid sha256 for this download";
    case Kind::Network: return "network: " + text;
    case Kind::Size: return fmt::format("size mismatch: expected {}, got {}", expected, got);
    case Kind::Hash: return "sha256 mismatch";
    case Kind::Io: return "file: " + text;
  }
  return "unknown update error";
}

// Called by boost::system::result when value() meets an error. It throws std::runtime_error
// carrying the display text; the source location is not used.
void throw_exception_from_error(const UpdateError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

// With a label, the first alternative whose label matches ignoring ASCII case wins. If none
// matches, only the exact text "ARM64" falls back to the main download. For example, "arm64" with
// no alternatives gives nullopt. A missing sha256 becomes empty, which validate then rejects as
// NoHash.
std::optional<Package> select(const models::AppVersion& version, std::optional<std::string_view> label) {
  if (label) {
    for (const auto& alt : version.alt_downloads) {
      if (iequals(alt.label, *label)) return Package{alt.url, alt.sha256.value_or(""), alt.size_bytes};
    }
    if (*label != "ARM64") return std::nullopt;
  }
  if (!version.download_url) return std::nullopt;
  return Package{*version.download_url, version.sha256.value_or(""), version.size_bytes};
}

Result<std::string, UpdateError> validate(const Package& package, bool allow_http) {
  const std::string url = ascii_lower(package.url);
  if (!url.starts_with("https://") && !(allow_http && url.starts_with("http://"))) {
    return UpdateError::of(UpdateError::Kind::NotHttps);
  }
  // The checks run in this order, which decides the kind reported: a plain-http URL without a
  // digest is NotHttps, not NoHash.
  if (!is_hex_digest(package.sha256)) return UpdateError::of(UpdateError::Kind::NoHash);
  auto name = file_name_from_url(package.url);
  if (!name || !ascii_lower(*name).starts_with(kProduct)) return UpdateError::of(UpdateError::Kind::BadName);
  return *name;
}

std::optional<std::string> file_name_from_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  // Query and fragment are cut before the host's end is looked for, so a "/" inside them cannot
  // become part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto host_end = rest.find('/');
  if (host_end == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(host_end + 1);
  // The text after the last "/"; a URL ending in "/" gives an empty candidate, which is rejected
  // below.
  std::string_view candidate = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = candidate.rfind('.');
  // A leading dot is refused, which also rules out "." and ".."; together with the allowed bytes
  // this keeps the name a plain file in the folder.
  if (candidate.empty() || dot == std::string_view::npos || candidate.size() > kMaxNameLength ||
      candidate.front() == '.' || !std::all_of(candidate.begin(), candidate.end(), is_name_char)) {
    return std::nullopt;
  }
  const std::string extension = ascii_lower(candidate.substr(dot + 1));
  if (std::find(kExtensions.begin(), kExtensions.end(), extension) == kExtensions.end()) return std::nullopt;
  return std::string(candidate);
}

Result<void, UpdateError> prepare_dir(const fs::path& folder) {
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  fs::create_directories(folder, ec);
  if (ec) return io(ec);
  struct stat st {};
  // lstat rather than stat, so a symbolic link at the folder's path fails the directory test
  // instead of being followed.
  if (::lstat(folder.c_str(), &st) != 0) return errno_error();
  if (!S_ISDIR(st.st_mode)) return UpdateError::io_text(fmt::format("{} is not a plain directory", folder.string()));
  if (st.st_uid != ::geteuid()) return UpdateError::io_text(fmt::format("{} is not owned by the daemon", folder.string()));
  // Sets exactly 0755, also on a folder that already existed with other bits.
  if (::chmod(folder.c_str(), 0755) != 0) return errno_error();
  return {};
}

// Deletes an entry only if its lowered name starts with the product word and it either ends in
// ".part" or passes the package-name rules. Any error ends the scan or skips the entry silently.
void clean_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // increment with an error code instead of ++, so a failing read ends the loop instead of
  // throwing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!ascii_lower(name).starts_with(kProduct)) continue;
    // The name is wrapped in a dummy https URL to reuse the package-name rules: "verrinvpn.deb" is
    // removed, "verrinvpn.txt" stays. The ".part" test is case-sensitive.
    if (!name.ends_with(".part") && !file_name_from_url("https://x/" + name)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link itself is removed and its target stays;
    // directories and other kinds are kept.
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

UpdateError io(const std::error_code& ec) { return UpdateError::io_text(ec.message()); }

// Only the kind survives and the failure's message is dropped; every kind other than Timeout and
// Connect reads "request".
UpdateError net(const http::Failure& failure) {
  switch (failure.kind) {
    case http::FailureKind::Timeout: return UpdateError::network("timeout");
    case http::FailureKind::Connect: return UpdateError::network("connect");
    default: return UpdateError::network("request");
  }
}

// Example: the bytes {0x0a, 0xff} give "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

boost::asio::awaitable<Result<fs::path, UpdateError>> download(Package package, fs::path folder, bool allow_http,
                                                              Progress progress, Timeouts timeouts) {
  auto name = validate(package, allow_http);
  if (!name) co_return name.error();
  // Lives until the coroutine frame ends. It is declared before `part`, so the partial file is
  // closed and, unless kept, removed before the lease lets the next download into this folder
  // clean it.
  auto lease = co_await FolderLeases::instance()->acquire(folder_key(folder));
  if (auto prepared = prepare_dir(folder); !prepared) co_return prepared.error();
  // Runs under the lease: it removes leftovers of earlier runs, including a finished package, but
  // never the file of a download still in progress here.
  clean_dir(folder);
  const fs::path final_path = folder / *name;
  PartFile part(folder / (*name + ".part"));

  http::Options options;
  options.default_headers.push_back({"User-Agent", api::user_agent()});
  options.connect_timeout = timeouts.connect;
  options.read_timeout = timeouts.read;
  options.https_only = !allow_http;
  auto client = http::Client::make(std::move(options));
  if (!client) co_return UpdateError::network(client.error());

  // The announced size when there is one, never above kMaxDownloadBytes: size_bytes 1000 gives a
  // limit of 1000, no size gives 536870912.
  const std::uint64_t limit = std::min(package.size_bytes.value_or(kMaxDownloadBytes), kMaxDownloadBytes);
  // Progress prefers the service's size; the Content-Length fills in only when the service gave
  // none.
  std::optional<std::uint64_t> total = package.size_bytes;
  std::uint64_t received = 0;
  Sha256 digest;
  std::optional<UpdateError> failure;  // set by the handlers, which then stop the transfer

  // Returning false stops the transfer, and each refusal first records its reason in `failure`.
  // The partial file is created only after a 2xx head within the limit, so a refused answer leaves
  // no file.
  auto on_head = [&](const http::Head& head) {
    if (head.status < 200 || head.status > 299) {
      failure = UpdateError::network(fmt::format("HTTP {}", head.status));
      return false;
    }
    if (!total) total = head.content_length;
    if (head.content_length && *head.content_length > limit) {
      failure = UpdateError::size(limit, *head.content_length);
      return false;
    }
    if (auto created = part.create(); !created) {
      failure = created.error();
      return false;
    }
    return true;
  };
  // The count is checked before hashing and writing, so no byte past the limit reaches the disk:
  // with a limit of 1000, a piece taking received from 900 to 1100 is rejected whole.
  auto on_piece = [&](std::string_view piece) {
    received += piece.size();
    if (received > limit) {
      failure = UpdateError::size(limit, received);
      return false;
    }
    digest.add(piece);
    if (auto written = part.write(piece); !written) {
      failure = written.error();
      return false;
    }
    if (progress) progress(received, total);
    return true;
  };
  http::Request request;
  request.url = package.url;
  auto head = co_await client->stream(std::move(request), on_head, on_piece);
  // A reason recorded by the handlers takes precedence over whatever the stopped stream returns.
  if (failure) co_return *failure;
  if (!head) co_return net(head.error());

  if (auto synced = part.sync(); !synced) co_return synced.error();
  // Checked only against the service's size, since the limit already bounds a download without
  // one: size 1000 and 999 bytes received give Size(1000, 999).
  if (package.size_bytes && received != *package.size_bytes) co_return UpdateError::size(*package.size_bytes, received);
  // The service's digest may hold upper-case digits, which is_hex_digest accepted, while hex
  // writes lower case.
  if (!iequals(digest.hex_digest(), package.sha256)) co_return UpdateError::of(UpdateError::Kind::Hash);
  part.close();

  std::error_code ignored;
  // An old file of the same name is removed first; any failure is ignored, and the rename below
  // reports what matters.
  fs::remove(final_path, ignored);
  // Set before the rename, so the destructor leaves the file whether or not the rename succeeds; a
  // leftover ".part" goes at the next clean_dir.
  part.keep();
  std::error_code renamed;
  fs::rename(part.path(), final_path, renamed);
  if (renamed) co_return io(renamed);
  // The mode is set to 0644 after the rename, and failure is ignored; create already asked for
  // 0644, subject to the umask.
  fs::permissions(final_path, fs::perms(0644), ignored);
  co_return final_path;
}

}  // namespace vr_core::update
