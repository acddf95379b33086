// The signed-in account (customer, services, the selected service) and the cached list of
// connect locations with its entity tag.

#include "json/value.hpp"
#include "log.hpp"
#include "manager/manager_state.hpp"

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
namespace asio = boost::asio;
using vr_core::models::ServiceStatus;

}  // namespace

// Snapshots credentials_ before the await, so that a 401 sends the manager to unauthorized() only
// when the same credentials are still in use when the answer arrives; a sign-in made during the
// await is left alone. On success the answer is applied through apply_me.
asio::awaitable<std::optional<vr_core::ipc::IpcError>> Manager::load_account() {
  if (!signed_in()) co_return i18n_err("unauthorized", "error.unauthorized");
  const auto credentials = credentials_;
  auto me = co_await api_.me();
  if (!me) {
    const auto& error = me.error();
    if (error.api() && error.api()->status == 401 && credentials == credentials_) unauthorized();
    co_return api_ipc_err(error);
  }
  apply_me(std::move(*me));
  co_return std::nullopt;
}

// Does not wait for the answer. The result comes back through the inbox as Msg::Me, tagged with
// the credentials it was asked under, so whoever handles it can tell a reply that belongs to an
// earlier sign-in.
void Manager::check_account() {
  if (!signed_in()) return;
  // Stamped when the request is sent, not when it is answered.
  last_account_check_ = now();
  spawn(
      [](ApiClient api, Inbox::Sender inbox, std::uint64_t credentials) -> asio::awaitable<void> {
        auto me = co_await api.me();
        (void)inbox.send(Msg{Msg::Me{credentials, std::move(me)}});
      }(api_, inbox_, credentials_),
      "account refresh");
}

// Persists the customer to the secrets and replaces the service list. It then re-chooses the
// selected service and publishes both the list and the selection to status_.
void Manager::apply_me(vr_core::models::Me me) {
  if (!signed_in()) return;
  secrets_.customer = std::move(me.customer);
  save_secrets();
  services_ = std::move(me.services);

  std::optional<std::int64_t> choice;
  auto has = [&](std::int64_t id) {
    return std::any_of(services_.begin(), services_.end(), [&](const auto& s) { return s.id == id; });
  };
  // Choice order: the saved id if it is still listed, else the only Active service, else the only
  // service, else none. Example: saved 7 is gone and the list is {3 Active, 5 Expired}, so 3 is
  // chosen. With {3 Active, 5 Active}, no service is chosen.
  if (settings_.service_id && has(*settings_.service_id)) {
    choice = settings_.service_id;
  } else {
    const auto active = std::count_if(services_.begin(), services_.end(),
                                      [](const auto& s) { return s.status == ServiceStatus::Active; });
    if (active == 1) {
      choice = std::find_if(services_.begin(), services_.end(), [](const auto& s) {
                 return s.status == ServiceStatus::Active;
               })->id;
    } else if (services_.size() == 1) {
      choice = services_.front().id;
    }
  }
  // Settings are written only when the choice actually changed.
  if (choice != settings_.service_id) {
    settings_.service_id = choice;
    save_settings();
  }
  status_.services = services_;
  refresh_selected_service();
}

void Manager::refresh_selected_service() {
  // Cleared first, so a saved id that matches no listed service leaves no selection.
  selected_service_.reset();
  if (settings_.service_id) {
    for (const auto& s : services_) {
      if (s.id == *settings_.service_id) {
        selected_service_ = s;
        break;
      }
    }
  }
  status_.service = selected_service_;
}

// Sends the cached entity tag only when there is a cached list, so an empty cache always asks for
// the full list.
asio::awaitable<std::optional<vr_core::ipc::IpcError>> Manager::load_locations() {
  std::optional<std::string> etag;
  if (!locations_.empty()) etag = locations_etag_;
  const auto credentials = credentials_;
  auto answer = co_await api_.locations(etag);
  if (!answer) {
    const auto& error = answer.error();
    // The same stale-credentials guard as in load_account.
    if (error.api() && error.api()->status == 401 && credentials == credentials_) unauthorized();
    // A failed refresh with a cached list still counts as success, and the old list stays in use.
    if (!locations_.empty()) {
      VR_WARN("locations: {}; using the cached list", error.display());
      co_return std::nullopt;
    }
    co_return api_ipc_err(error);
  }
  // An empty inner optional means 304: the list and the tag are both kept.
  if (!*answer) co_return std::nullopt;  // 304: the cache is current
  locations_ = std::move((*answer)->locations.locations);
  locations_etag_ = std::move((*answer)->etag);

  nlohmann::json list = nlohmann::json::array();
  for (const auto& l : locations_) list.push_back(vr_core::json::to_value(l));
  // "etag" sorts before "locations", so the value's key order is the file's declared one.
  nlohmann::json file = nlohmann::json::object();
  // A missing tag is stored as JSON null rather than left out.
  file["etag"] = locations_etag_ ? nlohmann::json(*locations_etag_) : nlohmann::json(nullptr);
  file["locations"] = std::move(list);
  (void)vr_core::settings::save_json(config_.state_dir / "locations.json", file, 0600);
  co_return std::nullopt;
}

}  // namespace vr_daemon::manager
