// Start-up of the manager: configuration, state files, the API client, the worker and the
// tasks that feed the inbox.

#include "json/value.hpp"
#include "log.hpp"
#include "manager/manager_state.hpp"
#include "text.hpp"
#include "version_info.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;

// The service's own endpoint; a deployment builds with its host.
#ifndef VR_API_BASE_URL_DEFAULT
#define VR_API_BASE_URL_DEFAULT "https://api.verrinvpn.example/api/app/v1"
#endif
// Used when neither VR_API_BASE_URL nor the saved settings name an API base.
constexpr std::string_view kDefaultApiBase = VR_API_BASE_URL_DEFAULT;

// An environment variable that is set, non-empty and valid UTF-8. An empty folder name would
// put a root daemon's files relative to its working folder, so it counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::string text(value);
  if (vr_daemon::logbuf::to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

std::string user_agent() {
  // The platform and architecture in the user agent are fixed strings, whatever the host is.
  return fmt::format("verrinVPN/{} ({}; {})", vr_core::kRealVersion, "linux", "x86_64");
}



asio::awaitable<void> forward_worker_events(vr_core::async::Mpsc<worker::WorkerEvent>::Receiver events,
                                            Inbox::Sender inbox) {
  // Ends when the worker side closes (recv yields nothing) or when send returns true because the
  // inbox is gone.
  while (auto event = co_await events.recv()) {
    if (inbox.send(inbox_message(std::move(*event)))) co_return;
  }
}

// Ticks the manager and, apart from it, the worker: the worker's health looks must not wait
// while the manager is busy. Ends, letting the worker go, once the manager is gone.
asio::awaitable<void> tick(std::shared_ptr<const vr_core::async::Clock> clock, Millis period,
                           Inbox::Sender inbox, worker::OpSender worker) {
  // A zero or negative period becomes 1 ms. Otherwise next would never advance and the loop would
  // run without sleeping.
  if (period <= Millis::zero()) period = Millis(1);
  // Each deadline is the previous one plus a period, so ticks keep to a fixed grid instead of
  // drifting by each tick's own delay.
  auto next = clock->now();
  while (true) {
    if (inbox.send(Msg{Msg::Tick{}})) co_return;
    (void)worker.send(worker::Op{worker::Op::Tick{}});
    next += period;
    co_await clock->sleep_until(next);
  }
}

}  // namespace

DaemonConfig DaemonConfig::system() {
  DaemonConfig config;
  // Each path can be overridden from the environment; empty or non-UTF-8 values keep the default.
  // The API base stays unset unless given, leaving the choice to create.
  config.state_dir = env_text("VR_STATE_DIR").value_or("/var/lib/verrinvpn");
  config.socket_path = env_text("VR_SOCKET").value_or("/run/verrinvpn.sock");
  config.update_dir = env_text("VR_UPDATE_DIR").value_or("/var/cache/verrinvpn");
  config.api_base_url = env_text("VR_API_BASE_URL");
  config.socket_group = "verrinvpn";
  return config;
}

// Returns nullopt when the DMI product name is missing, unreadable or blank. Otherwise the name is
// trimmed and cut to 64 characters.
std::optional<std::string> device_model() {
  std::ifstream in("/sys/class/dmi/id/product_name", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream content;
  content << in.rdbuf();
  auto name = vr_core::text::trim(content.str());
  if (name.empty()) return std::nullopt;
  return std::string(vr_core::text::first_chars(name, 64));
}

std::string hostname() {
  char buffer[256] = {};
  // strnlen bounds the read in case the name fills the buffer without a terminator. Invalid UTF-8
  // is repaired before trimming, and a failed call or a blank name gives the fixed fallback.
  if (gethostname(buffer, sizeof buffer) != 0) return "Komputer";
  std::string_view raw(buffer, strnlen(buffer, sizeof buffer));
  auto name = std::string(vr_core::text::trim(vr_daemon::logbuf::to_valid_utf8(raw)));
  if (name.empty()) return "Komputer";
  return name;
}

Manager::Manager(ManagerParts parts, Inbox::Sender inbox, ApiClient api, worker::OpSender ops)
    : config_(std::move(parts.config)),
      factory_(std::move(parts.factory)),
      clock_(std::move(parts.clock)),
      executor_(std::move(parts.executor)),
      api_(std::move(api)),
      status_tx_(vr_core::async::Watch<vr_core::ipc::Status>::make(vr_core::ipc::Status{}).first),
      inbox_(std::move(inbox)),
      ops_(std::move(ops)),
      logs_(std::move(parts.logs)) {
  // Both checks are timed from construction: the version check is due at once, and the account
  // check only after on_tick's 600-second interval.
  const auto start = clock_->now();
  last_account_check_ = start;
  next_version_check_ = start;
}

vr_core::Result<std::unique_ptr<Manager>> Manager::create(ManagerParts parts, Inbox::Sender inbox,
                                                          worker::EventSender worker_events) {
  std::error_code ec;
  std::filesystem::create_directories(parts.config.state_dir, ec);
  // Only a failure to create the state folder aborts start-up. The folder is then set to
  // owner-only access (0700), replacing its previous mode.
  if (ec) return vr_core::Error(ec.message());
  std::filesystem::permissions(parts.config.state_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  const auto& dir = parts.config.state_dir;
  auto secrets = vr_core::settings::load_json<vr_core::settings::DaemonSecrets>(dir / "secrets.json");
  auto settings =
      vr_core::settings::load_json<vr_core::settings::DaemonSettings>(dir / "settings.json");

  // An API base from the environment overwrites the saved one in the loaded settings, so it is
  // also written at the next save of settings.json.
  if (parts.config.api_base_url) settings.api_base_url = parts.config.api_base_url;
  const std::string base = settings.api_base_url.value_or(std::string(kDefaultApiBase));
  auto api = ApiClient::make(base, user_agent());
  if (!api) return vr_core::Error(api.error());
  // A saved token is set on the client before any request is made.
  if (secrets.token) api->set_token(*secrets.token);

  if (!parts.clock) parts.clock = vr_core::async::real_clock();
  // Copies are taken before parts is moved into the Manager. The worker is spawned first, and
  // factory is used again below.
  auto executor = parts.executor;
  auto factory = parts.factory;
  auto clock = parts.clock;
  auto ops = worker::spawn(executor, factory, std::move(worker_events), clock);
  std::unique_ptr<Manager> m(
      new Manager(std::move(parts), std::move(inbox), std::move(*api), std::move(ops)));
  m->secrets_ = std::move(secrets);
  m->settings_ = std::move(settings);
  m->load_locations_cache();

  const auto backends = factory->available();
  auto any_starts_with = [&](std::string_view prefix) {
    for (const auto& name : backends) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  };
  // A protocol is excluded for the whole run when no backend name starts with its word.
  // VR_TEST_EXCLUDE adds more as a comma-separated list: " ikev2 , bogus" excludes Ikev2 and skips
  // the unknown word without a message.
  if (!any_starts_with("ikev2")) m->excluded_forever_.insert(vr_core::models::Protocol::Ikev2);
  if (!any_starts_with("openvpn")) m->excluded_forever_.insert(vr_core::models::Protocol::Openvpn);
  if (auto exclude = env_text("VR_TEST_EXCLUDE")) {
    std::string_view rest = *exclude;
    while (true) {
      auto comma = rest.find(',');
      auto piece = vr_core::text::trim(rest.substr(0, comma));
      if (auto p = vr_core::models::from_word<vr_core::models::Protocol>(piece)) {
        VR_WARN("VR_TEST_EXCLUDE: never asking for {}", vr_core::models::word(*p));
        m->excluded_forever_.insert(*p);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  m->app_version_text_ = std::string(vr_core::kAppVersion);
  // The app version (kAppVersion) is what is compared against the service's versions. The real one
  // is what the user agent and the device info report.
  if (vr_core::kAppVersion != vr_core::kRealVersion) {
    VR_WARN("VR_FAKE_VERSION: comparing app versions as {}", vr_core::kAppVersion);
  }

  auto& status = m->status_;
  status.daemon_version = m->app_version_text_;
  status.customer = m->secrets_.customer;
  status.signed_in = m->signed_in();
  status.backends = backends;
  status.notify_updates = true;
  // The watch is remade with the prepared status, replacing the empty one from the constructor;
  // status_receiver is taken from it later, in start.
  m->status_tx_ = vr_core::async::Watch<vr_core::ipc::Status>::make(status).first;


  std::string engines;
  for (const auto& name : backends) {
    if (!engines.empty()) engines += ", ";
    engines += name;
  }
  VR_INFO("verrinvpnd {} starting; API {}; engines: {}", vr_core::kRealVersion, m->api_.base(),
          engines);
  if (m->settings_.service_id) m->refresh_selected_service();
  return m;
}

// Fills the location list and its ETag from the cache file. A missing or malformed file, a
// non-string etag and an undecodable list are each skipped on their own, so an ETag can load
// without its list.
void Manager::load_locations_cache() {
  auto cache = vr_core::settings::load_json<nlohmann::json>(config_.state_dir / "locations.json");
  if (!cache.is_object()) return;
  if (auto etag = cache.find("etag"); etag != cache.end() && etag->is_string()) {
    locations_etag_ = etag->get<std::string>();
  }
  auto list = cache.find("locations");
  if (list == cache.end()) return;
  auto decoded = vr_core::models::locations_from_value(*list);
  if (decoded) locations_ = std::move(*decoded);
}

// Publishes the first status and starts a version check. When signed in, it queues account and
// location refreshes through the inbox as ordinary requests whose replies are never read, since
// each rx is dropped.
void Manager::post_startup_requests() {
  publish();
  check_version();
  if (!signed_in()) return;
  auto post_request = [this](vr_core::ipc::Request::Command command) {
    auto [tx, rx] = vr_core::async::OneShot<Reply>::make();
    post(Msg{Msg::Ipc{vr_core::ipc::Request{std::move(command)}, std::move(tx)}});
  };
  post_request(vr_core::ipc::Request::Account{});
  post_request(vr_core::ipc::Request::Locations{true});
  // With connect on start turned on but no last location, nothing is logged and no connection is
  // made.
  if (settings_.connect_on_start && settings_.last_location_id) {
    VR_INFO("connect on start is on: connecting to {}", *settings_.last_location_id);
    // Made once the version check above has answered (or failed): an update the service
    // requires comes before any connection.
    startup_connect_ = settings_.last_location_id;
  } else if (!settings_.connect_on_start) {
    VR_INFO("connect on start is off: staying disconnected");
  }
}

void Manager::connect_on_start() {
  // exchange empties startup_connect_, so this acts at most once. An app's Connect or Disconnect
  // may already have cleared it.
  auto location = std::exchange(startup_connect_, std::nullopt);
  if (!location) return;
  // Made here rather than queued, so a request an app sent meanwhile is not overtaken.
  auto reply = ipc_connect(std::move(location));
  // A refused connect is only logged.
  if (!reply.ok()) VR_WARN("connect on start not made: {}", reply.error().code);
}

vr_core::Result<ManagerHandle> start(DaemonConfig config,
                                     std::shared_ptr<const vr_tunnel::BackendFactory> factory,
                                     vr_daemon::logbuf::LogBuffer logs,
                                     const asio::any_io_executor& ex,
                                     std::shared_ptr<const vr_core::async::Clock> clock) {
  // The inbox and worker-event channels come first, then the manager (which spawns the worker),
  // the relay and the ticker. The start-up requests are queued before the run loop starts, and it
  // then handles them in inbox order.
  if (!clock) clock = vr_core::async::real_clock();
  auto [inbox_tx, inbox_rx] = Inbox::make();
  auto [events_tx, events_rx] = vr_core::async::Mpsc<worker::WorkerEvent>::make();
  const auto tick_period = config.tick;
  ManagerParts parts{std::move(config), std::move(factory), std::move(logs), clock, ex};
  auto created = Manager::create(std::move(parts), inbox_tx, std::move(events_tx));
  if (!created) return std::move(created).error();
  std::shared_ptr<Manager> manager = std::move(*created);

  vr_core::async::spawn(ex, forward_worker_events(std::move(events_rx), inbox_tx),
                        "worker event forwarder");
  vr_core::async::spawn(ex, tick(clock, tick_period, inbox_tx, manager->worker_ops()),
                        "manager ticker");
  manager->post_startup_requests();
  // The handle is built before the manager is moved into the run task.
  ManagerHandle handle(inbox_tx, manager->status_receiver());
  vr_core::async::spawn(
      ex,
      [](std::shared_ptr<Manager> m, Inbox::Receiver inbox) -> asio::awaitable<void> {
        co_await m->run(std::move(inbox));
      }(std::move(manager), std::move(inbox_rx)),
      "connection manager");
  return handle;
}

}  // namespace vr_daemon::manager
