// The tunnel's DNS servers for the host: per link through systemd-resolved when it runs,
// otherwise by replacing /etc/resolv.conf after saving the original once. The mode is chosen
// anew by every call; the only state that outlives a call is the backup file.
#pragma once

#include "profile.hpp"
#include "result.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vr_tunnel::linux::dns {

using Servers = std::vector<vr_core::profile::IpAddr>;

// Points the host's resolver at `servers` (used as given) for link `iface`. An empty list
// changes nothing and only logs a WARN.
boost::asio::awaitable<vr_core::Result<void>> set(std::string iface, Servers servers);

// Reverts the link in systemd-resolved when it runs and the link still has an index, then
// restores the backup. Never fails.
boost::asio::awaitable<void> revert(std::string iface);

// systemd-resolved is to be used: its socket or stub file exists and its bus name has an owner.
boost::asio::awaitable<bool> resolved_available();

// Puts the saved /etc/resolv.conf back and deletes the backup; nothing without a backup.
boost::asio::awaitable<void> restore_backup();

// VR_STATE_DIR (or its default) joined with "resolv.conf.backup"; not moved by --state-dir.
std::filesystem::path backup_path();

}  // namespace vr_tunnel::linux::dns
