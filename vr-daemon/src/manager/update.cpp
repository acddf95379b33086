// The app-version check and the update download.

#include "log.hpp"
#include "manager/manager_state.hpp"
#include "text.hpp"
#include "version.hpp"

#include <filesystem>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;
using vr_core::ipc::DownloadState;

// Compares digests byte by byte without regard to ASCII case. Strings of different lengths never
// match.
bool same_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Only one check runs at a time. The next check is scheduled at the request, and on_version
// reschedules it once the answer comes.
void Manager::check_version() {
  if (version_check_in_flight_) return;
  version_check_in_flight_ = true;
  next_version_check_ = now() + config_.version_check_interval;
  spawn(
      [](ApiClient api, Inbox::Sender inbox) -> asio::awaitable<void> {
        auto answer = co_await api.app_version(vr_core::models::Platform::Linux);
        (void)inbox.send(Msg{Msg::Version{std::move(answer)}});
      }(api_, inbox_),
      "version check");
}

void Manager::on_version(Msg::Version msg) {
  version_check_in_flight_ = false;
  if (!msg.result) {
    VR_DEBUG("app version check failed: {}", msg.result.error().display());
    // A failed check retries after the interval or 15 minutes, whichever is shorter. With a 6-hour
    // interval, the retry comes in 15 minutes.
    next_version_check_ = now() + std::min<Seconds>(config_.version_check_interval, Seconds(900));
  } else {
    last_version_answer_ = now();
    next_version_check_ = now() + config_.version_check_interval;
    apply_version(*msg.result);
  }
  // A failed check says nothing against connecting; an answer may require an update first.
  connect_on_start();
}

void Manager::apply_version(const vr_core::models::AppVersion& v) {
  const auto& own = app_version_text_;
  // below_min means own < min_version. newer holds only when latest is non-blank and above own.
  // Each log line is written only when its status changes.
  const bool below_min = vr_core::version::compare(own, v.min_version) == std::strong_ordering::less;
  const bool has_latest = !vr_core::text::trim(v.latest_version).empty();
  const bool newer =
      has_latest && vr_core::version::compare(v.latest_version, own) == std::strong_ordering::greater;
  if (below_min && !status_.update_required) {
    VR_WARN("app version {} is below the minimum {}", own, v.min_version);
  }
  if (newer && status_.latest_version != v.latest_version) {
    VR_INFO("version {} is available (running {})", v.latest_version, own);
  }
  if (auto& current = status_.update_download) {
    auto package = vr_core::update::select(v, current->package);
    // An existing download survives only if it is for the same latest version, an update is still
    // wanted, the version still offers that package and the hash is unchanged. Otherwise it is
    // abandoned and cleared.
    const bool keep = current->version == v.latest_version && (below_min || newer) && package &&
                      same_hash(package->sha256, current->sha256);
    if (!keep) {
      if (download_running_) VR_INFO("version {} replaced the download in progress", v.latest_version);
      abandon_download();
      status_.update_download.reset();
    }
  }
  status_.update_required = below_min;
  status_.update_available = newer;
  status_.latest_version = has_latest ? std::optional(v.latest_version) : std::nullopt;
  status_.download_url = v.download_url;
  status_.sha256 = v.sha256;
  status_.size_bytes = v.size_bytes;
  status_.released_at = v.released_at;
  status_.alt_downloads = v.alt_downloads;
  app_version_ = v;
}

void Manager::abandon_download() {
  download_task_.abort();
  download_task_ = {};
  // Bumping download_id_ makes any later messages from the aborted task stale, so their handlers
  // ignore them.
  ++download_id_;
  download_running_ = false;
}

// An empty label asks for the version's default package.
Reply Manager::start_download(std::optional<std::string> label) {
  if (!app_version_ || (!status_.update_available && !status_.update_required)) {
    return i18n_err("update_none", "update.error.none");
  }
  auto package = vr_core::update::select(*app_version_, label);
  if (!package) {
    VR_WARN("no package {} for version {}", label.value_or("download_url"), app_version_->latest_version);
    return i18n_err("update_no_package", "update.error.no_package");
  }
  // A request for the same version, package and hash reuses the current download: an empty reply
  // while it runs, or the path when the file is ready and still on disk. A failed download or a
  // missing file falls through to a fresh download.
  if (auto& current = status_.update_download;
      current && current->version == app_version_->latest_version && current->package == label &&
      same_hash(current->sha256, package->sha256)) {
    if (download_running_) return nlohmann::json::object();
    std::error_code ec;
    if (current->state == DownloadState::Ready && current->path &&
        std::filesystem::is_regular_file(*current->path, ec)) {
      return nlohmann::json{{"path", *current->path}};
    }
  }
  // Checked before a running download is touched: a bad request must not end a good download.
  if (auto valid = vr_core::update::validate(*package, config_.allow_http); !valid) {
    VR_WARN("cannot download the new version: {}", valid.error().display());
    return update_ipc_err(valid.error().kind);
  }
  if (download_running_) {
    abandon_download();
    status_.update_download.reset();
  }
  const std::string version = status_.latest_version.value_or("");
  VR_INFO("downloading version {} ({})", version, label.value_or("default package"));
  // The new id tags this task's messages. The status starts at Downloading with the lowercased
  // hash and nothing received.
  ++download_id_;
  download_running_ = true;
  status_.update_download = vr_core::ipc::UpdateDownload{
      DownloadState::Downloading, version, label, lower(package->sha256), 0, package->size_bytes,
      std::nullopt, std::nullopt};

  download_task_ = vr_core::async::spawn(
      executor_,
      [](vr_core::update::Package package, std::filesystem::path dir, bool allow_http, std::uint64_t id,
         Inbox::Sender inbox, std::shared_ptr<const vr_core::async::Clock> clock) -> asio::awaitable<void> {
        auto last_progress = clock->now();
        auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
          // Progress is sent at most once every 250 ms; the final result always arrives with
          // DownloadDone.
          if (clock->now() - last_progress < Millis(250)) return;
          last_progress = clock->now();
          (void)inbox.send(Msg{Msg::DownloadProgress{total, id, received}});
        };
        auto result = co_await vr_core::update::download(package, dir, allow_http, progress);
        (void)inbox.send(Msg{Msg::DownloadDone{id, std::move(result)}});
      }(std::move(*package), config_.update_dir, config_.allow_http, download_id_, inbox_, clock_),
      "update download");
  return nlohmann::json::object();
}

void Manager::on_download_progress(const Msg::DownloadProgress& msg) {
  auto& current = status_.update_download;
  // Messages from an older task, or arriving after the download left Downloading, are ignored.
  if (msg.id != download_id_ || !current || current->state != DownloadState::Downloading) return;
  current->total = msg.total;
  current->received = msg.received;
}

void Manager::on_download_done(Msg::DownloadDone msg) {
  if (msg.id != download_id_) return;
  download_running_ = false;
  download_task_ = {};
  auto& current = status_.update_download;
  if (!current) return;
  if (msg.result) {
    const auto path = vr_daemon::logbuf::to_valid_utf8(msg.result->string());
    VR_INFO("version {} downloaded, size and sha256 verified: {}", current->version, path);
    current->state = DownloadState::Ready;
    // On success, received is set to the total so that progress reads as complete.
    if (current->total) current->received = *current->total;
    current->path = path;
    current->error.reset();
    return;
  }
  VR_WARN("download of version {} failed: {}", current->version, msg.result.error().display());
  current->state = DownloadState::Failed;
  current->error = update_ipc_err(msg.result.error().kind);
}

}  // namespace vr_daemon::manager
