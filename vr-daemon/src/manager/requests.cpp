// The apps' requests, executed one at a time inside the manager task.

#include "json/value.hpp"
#include "log.hpp"
#include "manager/manager_state.hpp"
#include "text.hpp"
#include "version_info.hpp"

#include <cctype>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;
using vr_core::ipc::Request;
using vr_core::state::Event;
using vr_core::state::State;
using nlohmann::json;

// True only for Connecting, Connected and Reasserting, the states in which a tunnel is being set
// up or is in use. Disconnecting and Error count as inactive, so callers here call disconnect_now
// only in those three states.
bool tunnel_active(const State& s) {
  return s.is(State::Kind::Connecting) || s.is(State::Kind::Connected) ||
         s.is(State::Kind::Reasserting);
}


// Keeps only the ASCII digits, in order. A code typed as "123 456" or "123-456" becomes "123456",
// and input with no digits gives an empty string.
std::string digits_only(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

}  // namespace

// Builds the reply only from what is already held, with no request. customer and service_id become
// JSON null when unset, and services is an empty array when nothing is cached. Callers that need
// fresh data run load_account first.
json Manager::account_reply() const {
  json services = json::array();
  for (const auto& s : services_) services.push_back(vr_core::json::to_value(s));
  json reply = json::object();
  reply["customer"] = secrets_.customer ? vr_core::json::to_value(*secrets_.customer) : json(nullptr);
  reply["service_id"] = settings_.service_id ? json(*settings_.service_id) : json(nullptr);
  reply["services"] = std::move(services);
  return reply;
}

// Tries each command alternative in turn and returns on the first match. Whatever no branch above
// matches is taken to be UpdateDownload by std::get at the end, which throws
// std::bad_variant_access for any other alternative.
asio::awaitable<Reply> Manager::ipc(Request request) {
  auto& command = request.command;
  if (auto* hello = std::get_if<Request::Hello>(&command)) {
    VR_DEBUG("IPC hello from {} {}", hello->client, hello->version);
    co_return json{{"daemon_version", std::string(vr_core::kAppVersion)}, {"protocol", 1}};
  }
  if (std::holds_alternative<Request::Status>(command)) {
    co_return vr_core::ipc::to_value(status_tx_.get());
  }
  if (auto* code = std::get_if<Request::RequestCode>(&command)) {
    // The email is trimmed before it is sent. When the app gives no locale, the effective one is
    // used: the saved setting, else the LANG fallback.
    vr_core::models::RequestCodeBody body{std::string(vr_core::text::trim(code->email)),
                                          code->locale.value_or(locale())};
    auto sent = co_await api_.request_code(body);
    // The API failure becomes an IPC error carrying the service's own code, messages, retry delay
    // and pay link. Success answers with an empty object.
    if (!sent) co_return api_ipc_err(sent.error());
    co_return json::object();
  }
  if (auto* verify = std::get_if<Request::Verify>(&command)) co_return co_await ipc_verify(std::move(*verify));
  if (std::holds_alternative<Request::Logout>(command)) co_return co_await ipc_logout();
  if (std::holds_alternative<Request::Account>(command)) {
    // load_account yields a reply only when it fails. On success, the services it loaded feed
    // account_reply.
    if (auto failed = co_await load_account()) co_return std::move(*failed);
    co_return account_reply();
  }
  if (auto* select = std::get_if<Request::SelectService>(&command)) {
    co_return co_await ipc_select_service(select->service_id);
  }
  if (std::holds_alternative<Request::UnselectService>(command)) {
    // The warmup state is dropped and any live tunnel is stopped before the service choice is
    // cleared. The cleared choice is then saved, and the in-memory selection and the published
    // service follow it.
    forget_warmup();
    if (tunnel_active(state_)) co_await disconnect_now();
    settings_.service_id.reset();
    save_settings();
    selected_service_.reset();
    status_.service.reset();
    co_return json::object();
  }
  if (auto* locations = std::get_if<Request::Locations>(&command)) {
    // The cached list is served unless the app asks for a refresh or nothing is cached. A failed
    // load returns its error rather than any stale list.
    if (locations->refresh || locations_.empty()) {
      if (auto failed = co_await load_locations()) co_return std::move(*failed);
    }
    json list = json::array();
    for (const auto& l : locations_) list.push_back(vr_core::json::to_value(l));
    co_return json{{"locations", std::move(list)}};
  }
  if (auto* connect = std::get_if<Request::Connect>(&command)) {
    startup_connect_.reset();  // the app's own choice wins
    co_return ipc_connect(std::move(connect->location_id));
  }
  if (std::holds_alternative<Request::Disconnect>(command)) {
    // A disconnect clears every pending connect (start-up, refused and queued) and the warmup
    // retry. The event then depends on the state: an attempt in progress is cancelled, a working
    // tunnel is disconnected and an error is dismissed. Disconnected and Disconnecting need
    // nothing.
    startup_connect_.reset();
    refused_connect_.reset();
    queued_connect_.reset();
    clear_warmup_retry();
    switch (state_.kind()) {
      case State::Kind::Connecting: fire(Event::cancel()); break;
      case State::Kind::Connected:
      case State::Kind::Reasserting: fire(Event::disconnect()); break;
      case State::Kind::Error: fire(Event::dismiss()); break;
      default: break;
    }
    co_return json::object();
  }
  if (std::holds_alternative<Request::DismissError>(command)) {
    // Dismiss is fired whatever the current state is, after the refused connect and the warmup
    // retry are cleared.
    refused_connect_.reset();
    clear_warmup_retry();
    fire(Event::dismiss());
    co_return json::object();
  }
  if (std::holds_alternative<Request::GetSettings>(command)) co_return ui_settings().to_value();
  if (auto* set = std::get_if<Request::SetSettings>(&command)) {
    // apply_settings returns false only when the patched settings could not be written. In that
    // case the in-memory settings stay as they were too. The success reply includes the effective
    // locale.
    if (!apply_settings(std::move(set->patch))) {
      co_return ipc_err("settings_not_saved",
                        "Pengaturan tidak dapat disimpan, jadi tidak diubah. Coba lagi.",
                        "The settings could not be saved, so they were not changed. Try again.");
    }
    co_return ui_settings().to_value();
  }
  if (auto* logs = std::get_if<Request::Logs>(&command)) {
    // The number of log lines is capped at 2000 and defaults to 500. For example, lines=5000 gives
    // 2000 and lines=0 gives 0.
    const std::size_t n = logs->lines ? static_cast<std::size_t>(std::min<std::uint64_t>(*logs->lines, 2000)) : 500;
    co_return json{{"lines", logs_.tail(n)}};
  }
  if (std::holds_alternative<Request::Subscribe>(command)) {
    // A new subscriber starts an account check. It also starts a version check when no answer has
    // come yet, or when the last answer is at least as old as the version interval capped at one
    // hour. With a 6-hour interval, an answer 90 minutes old starts a new check.
    check_account();
    const auto fresh_for = std::min<Seconds>(config_.version_check_interval, Seconds(3600));
    if (!last_version_answer_ || now() - *last_version_answer_ >= fresh_for) check_version();
    co_return json::object();
  }
  auto& update = std::get<Request::UpdateDownload>(command);
  co_return start_download(std::move(update.package));
}

// Sign-in runs in three stages: verify with the service, save the new secrets, and only then
// replace the old sign-in and reload account and locations for the reply.
asio::awaitable<Reply> Manager::ipc_verify(Request::Verify request) {
  const std::string email(vr_core::text::trim(request.email));
  const std::string code = digits_only(request.code);
  std::string name;
  // A missing or whitespace-only device name falls back to the host name. Otherwise the name is
  // used untrimmed, then cut to its first 64 characters.
  if (request.device_name && !vr_core::text::trim(*request.device_name).empty()) {
    name = *request.device_name;
  } else {
    name = hostname();
  }
  vr_core::models::DeviceInfo device{std::string(vr_core::text::first_chars(name, 64)), vr_core::models::Platform::Linux,
                                     device_model(), std::string(vr_core::kRealVersion)};
  // Named first: a braced temporary inside co_await is destroyed twice by g++ 12.
  const vr_core::models::VerifyBody body{email, code, std::move(device)};
  auto answer = co_await api_.verify(body);
  // A failed verify returns before anything is changed, so the current sign-in, tunnel and
  // settings stay as they were.
  if (!answer) co_return api_ipc_err(answer.error());

  // A token held in memory alone would be gone at the next start, leaving the service a device
  // that nobody can sign out: the sign-in counts only once it is on disk. It is saved before
  // anything of the old sign-in is touched, so a failed save leaves its tunnel as it was.
  vr_core::settings::DaemonSecrets signed_in_as{answer->token, answer->device_id, answer->customer};
  if (!save_secrets(signed_in_as)) {
    // The new token goes on a copy of the client, so api_ keeps the old sign-in's token while the
    // unsaved device is signed out. A failed logout is only logged.
    ApiClient unsaved = api_;
    unsaved.set_token(answer->token);
    auto out = co_await unsaved.logout();
    if (!out) VR_WARN("logout of the unsaved device {}: {}", answer->device_id, out.error().display());
    co_return ipc_err("sign_in_not_saved",
                      "Login tidak dapat disimpan di komputer ini, jadi dibatalkan. Coba lagi.",
                      "The sign-in could not be saved on this computer, so it was undone. Try again.");
  }
  // New credentials must not inherit a tunnel that the old ones set up; it is stopped with the
  // old ones (its last heartbeat is theirs).
  if (tunnel_active(state_)) co_await disconnect_now();
  secrets_ = std::move(signed_in_as);
  VR_INFO("signed in as device {}", answer->device_id);
  refused_connect_.reset();
  // credentials_ is bumped here, as in clear_token, whenever the credentials held change.
  ++credentials_;
  api_.set_token(answer->token);
  // The service choice is cleared and saved with the change of account. Failures of the account
  // and location reloads are ignored, so a saved sign-in always answers with the account reply
  // built from whatever is cached.
  settings_.service_id.reset();
  save_settings();
  (void)co_await load_account();
  (void)co_await load_locations();
  co_return account_reply();
}

asio::awaitable<Reply> Manager::ipc_logout() {
  // Only queued Deferred::Report entries are removed; other deferred kinds stay.
  std::erase_if(deferred_, [](const Deferred& d) { return std::holds_alternative<Deferred::Report>(d.kind); });
  forget_warmup();
  bool stopped = false;
  if (tunnel_active(state_)) {
    co_await disconnect_now();
    stopped = true;
  }
  if (signed_in()) {
    // When a tunnel was just stopped, the logout goes through api_.renewed() rather than api_
    // itself. A failed logout is only logged.
    ApiClient client = stopped ? api_.renewed() : api_;
    auto out = co_await client.logout();
    if (!out) VR_WARN("logout: {}", out.error().display());
  }
  // The local sign-out happens whatever the service answered: the token is cleared, the service
  // choice and connect on start are turned off, and both are saved.
  clear_token();
  settings_.service_id.reset();
  settings_.connect_on_start = false;
  save_settings();
  VR_INFO("signed out");
  co_return json::object();
}

asio::awaitable<Reply> Manager::ipc_select_service(std::int64_t id) {
  // An unknown id gets one account reload before it is refused, so a service added since the last
  // load can still be chosen.
  auto known = [&] {
    return std::any_of(services_.begin(), services_.end(), [&](const auto& s) { return s.id == id; });
  };
  if (!known()) {
    if (auto failed = co_await load_account()) co_return std::move(*failed);
    if (!known()) co_return ipc_err("service_not_found", "Layanan tidak ditemukan.", "Service not found.");
  }
  clear_warmup_retry();
  // The warmup state is kept when the same service is chosen again and dropped on a change. The
  // retry timer is cleared either way.
  if (settings_.service_id != id) forget_warmup();
  settings_.service_id = id;
  save_settings();
  refresh_selected_service();
  co_return json{{"service_id", id}};
}

// Starts, keeps or switches a connection without awaiting anything. The target is the app's
// location, or else the last one used.
Reply Manager::ipc_connect(std::optional<std::string> location_id) {
  refused_connect_.reset();
  auto location = location_id ? std::move(location_id) : settings_.last_location_id;
  // With neither location, the reply asks the user to choose a location.
  if (!location) return i18n_err("no_location", "home.choose_location");
  const auto kind = state_.kind();
  if (kind == State::Kind::Disconnected || kind == State::Kind::Error) {
    // From Disconnected or Error the connect starts at once. begin_connect yields a reply only
    // when it refuses.
    if (auto refused = begin_connect(std::move(location), false)) return std::move(*refused);
    return json::object();
  }
  // Already headed there (connecting) or there (connected, reasserting): nothing to change.
  if (kind != State::Kind::Disconnecting && location == target_location_) return json::object();
  // The switch stops the working tunnel first, so a connect that would be refused after the
  // stop is refused now, with the tunnel left as it is.
  if (auto refused = connect_refusal()) return std::move(*refused);
  // The new target waits in queued_connect_ while the current attempt is cancelled or the tunnel
  // disconnected. During Disconnecting, the stop already under way is left alone and only the
  // queued location is set, even when it equals the current target.
  queued_connect_ = std::move(location);
  if (kind == State::Kind::Connecting) {
    fire(Event::cancel());
  } else if (kind != State::Kind::Disconnecting) {
    fire(Event::disconnect());
  }
  return json::object();
}

}  // namespace vr_daemon::manager
