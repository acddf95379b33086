// Settings, sign-out, the effective language and the builders of reply errors.

#include "i18n.hpp"
#include "log.hpp"
#include "manager/manager_state.hpp"
#include "secret_store.hpp"

#include <cstdlib>

namespace vr_daemon::manager {
namespace {

constexpr std::string_view kLogTarget = "vr_daemon::manager";
using vr_core::models::Locale;

}  // namespace

// Carries both language messages, with no retry delay and no pay link.
vr_core::ipc::IpcError ipc_err(std::string_view code, std::string_view message_id,
                               std::string_view message_en) {
  return {std::string(code), std::string(message_id), std::string(message_en), std::nullopt,
          std::nullopt};
}

// Looks up the same key for Locale::Id and for Locale::En.
vr_core::ipc::IpcError i18n_err(std::string_view code, std::string_view key) {
  return ipc_err(code, vr_core::i18n::t(Locale::Id, key), vr_core::i18n::t(Locale::En, key));
}

vr_core::ipc::IpcError api_ipc_err(const ApiError& error) {
  const auto* answer = error.api();
  // An error without an API answer always maps to the single upstream error.
  if (!answer) return i18n_err("upstream", "error.upstream");
  const auto& body = answer->body;
  vr_core::ipc::IpcError out;
  out.code = body.error;
  // An empty message from the service falls back to the generic text in that language, so neither
  // message is ever empty.
  out.message_id = body.message_id.empty() ? vr_core::i18n::t(Locale::Id, "error.generic") : body.message_id;
  out.message_en = body.message_en.empty() ? vr_core::i18n::t(Locale::En, "error.generic") : body.message_en;
  out.retry_after = answer->retry_after;
  out.pay_url = body.pay_url;
  return out;
}

// One word serves as both the code suffix and the message key. For example, Kind::Hash gives the
// code update_hash and the key update.error.hash. A kind matched by no case keeps the io default.
vr_core::ipc::IpcError update_ipc_err(vr_core::update::UpdateError::Kind kind) {
  using Kind = vr_core::update::UpdateError::Kind;
  std::string_view word = "io";
  switch (kind) {
    case Kind::NotHttps: word = "not_https"; break;
    case Kind::BadName: word = "bad_name"; break;
    case Kind::NoHash: word = "no_hash"; break;
    case Kind::Network: word = "network"; break;
    case Kind::Size: word = "size"; break;
    case Kind::Hash: word = "hash"; break;
    case Kind::Io: word = "io"; break;
  }
  return i18n_err(fmt::format("update_{}", word), fmt::format("update.error.{}", word));
}

// effective_locale reflects the LANG fallback when no locale is saved. notify_updates is the
// inverse of the stored mute flag.
vr_core::ipc::UiSettings Manager::ui_settings() const {
  vr_core::ipc::UiSettings out;
  out.locale = settings_.locale;
  out.effective_locale = locale();
  out.connect_on_start = settings_.connect_on_start;
  out.favorites = settings_.favorites;
  out.recent = settings_.recent;
  out.last_location_id = settings_.last_location_id;
  out.specific_server = settings_.specific_server;
  out.notify_updates = !settings_.mute_update_notice;
  return out;
}

bool Manager::apply_settings(vr_core::ipc::SettingsPatch patch) {
  // Patched on a copy: settings that could not be saved must not be written after all by the
  // next save of something else.
  auto patched = settings_;
  if (patch.locale) patched.locale = *patch.locale;
  if (patch.connect_on_start) patched.connect_on_start = *patch.connect_on_start;
  if (patch.favorites) {
    auto& list = *patch.favorites;
    // Favorites beyond the first 50 are dropped. recent and last_location_id are never changed by
    // a patch.
    if (list.size() > 50) list.resize(50);
    patched.favorites = std::move(list);
  }
  if (patch.specific_server) patched.specific_server = *patch.specific_server;
  if (patch.notify_updates) patched.mute_update_notice = !*patch.notify_updates;
  if (!save_settings(patched)) return false;
  settings_ = std::move(patched);
  if (patch.connect_on_start) {
    VR_INFO("connect on start: {}", *patch.connect_on_start ? "on" : "off");
  }
  return true;
}

bool Manager::save_settings(const vr_core::settings::DaemonSettings& settings) const {
  // Written with mode 0600. A failure is logged with its cause chain and reported as false.
  auto saved = vr_core::settings::save_json(config_.state_dir / "settings.json", settings, 0600);
  if (!saved) VR_ERROR("cannot save settings: {}", saved.error().chain());
  return static_cast<bool>(saved);
}

bool Manager::save_secrets(const vr_core::settings::DaemonSecrets& secrets) const {
  auto saved = vr_core::settings::save_json(config_.state_dir / "secrets.json", secrets, 0600);
  if (!saved) VR_ERROR("cannot save secrets: {}", saved.error().chain());
  return static_cast<bool>(saved);
}

// Forgets the sign-in in each place shown here: the secrets, the client's token, the secret store
// under the state folder, the cached services, the selection and both service entries of the
// status.
void Manager::clear_token() {
  if (secrets_.token) VR_INFO("device token cleared (signed out or revoked)");
  secrets_ = {};
  ++credentials_;
  api_.set_token(std::nullopt);
  vr_daemon::secret_store::remove(config_.state_dir);
  services_.clear();
  selected_service_.reset();
  status_.services.clear();
  status_.service.reset();
}

// A saved locale wins; otherwise LANG decides after lowercasing. "en", "en_US.UTF-8" or "EN_GB"
// give En. An unset, non-UTF-8 or any other value gives Id.
Locale Manager::locale() const {
  if (settings_.locale) return *settings_.locale;
  const char* lang = std::getenv("LANG");
  if (!lang) return Locale::Id;
  std::string text(lang);
  // A value that is not UTF-8 says nothing about a language.
  if (vr_daemon::logbuf::to_valid_utf8(text) != text) return Locale::Id;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.size() >= 2 && text.starts_with("en") ? Locale::En : Locale::Id;
}

}  // namespace vr_daemon::manager
