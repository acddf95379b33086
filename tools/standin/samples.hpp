// Plausible answers of the service, as its records are written: for tests and for the demo
// account of the vr-standin program.
#pragma once

#include <string_view>

namespace vr_test::standin::samples {

// Shared by the request-code, logout and connect-report routes of the demo.
inline constexpr std::string_view kOk = R"({"ok":true})";

// A documentation-range address, not a real client's.
inline constexpr std::string_view kGeoIp = R"({"ip":"203.0.113.7"})";

// The same customer as the one embedded in kVerify and kMe.
inline constexpr std::string_view kCustomer =
    R"({"id":42,"name":"Demo Pengguna","email":"demo@example.com","locale":"id"})";

// Its token is the one signed_in in demo.cpp expects, and its device_id 7001 is the one in the
// heartbeat route.
inline constexpr std::string_view kVerify =
    R"({"token":"demo-device-token-3f9a1c","device_id":7001,"customer":{"id":42,"name":"Demo Pengguna","email":"demo@example.com","locale":"id"}})";

// Service 501 here is the service whose connect route the demo serves.
inline constexpr std::string_view kMe = R"({
  "customer": {"id": 42, "name": "Demo Pengguna", "email": "demo@example.com", "locale": "id"},
  "device": {"id": 7001, "name": "demo-laptop", "platform": "linux"},
  "services": [
    {"id": 501, "plan": {"id": 3, "slug": "vpn-monthly", "name_id": "VPN Bulanan", "name_en": "VPN Monthly",
                         "billing_cycle": "monthly"},
     "status": "active", "expires_at": "2027-01-31T00:00:00Z", "next_due_date": "2027-01-31",
     "vpn_username": "vr501", "wireguard_ready": true}
  ]
})";

// connect_to_asked_location reads each location's id and country_code and the first server's id,
// host, ip, label and online, so each location needs at least one server.
inline constexpr std::string_view kLocations = R"({
  "locations": [
    {"id": "sg-sin", "country_code": "SG", "city": "Singapore", "name_id": "Singapura", "name_en": "Singapore",
     "country_name_id": "Singapura", "country_name_en": "Singapore", "recommended": true, "online": true,
     "servers": [{"id": 11, "host": "sg1.vpn.example.net", "ip": "198.51.100.11", "label": "SG 1", "online": true}]},
    {"id": "id-jkt", "country_code": "ID", "city": "Jakarta", "name_id": "Jakarta", "name_en": "Jakarta",
     "country_name_id": "Indonesia", "country_name_en": "Indonesia", "recommended": false, "online": true,
     "servers": [{"id": 21, "host": "id1.vpn.example.net", "ip": "198.51.100.21", "label": "ID 1", "online": true}]}
  ]
})";

// Its server block is the first server of "sg-sin"; the demo replaces the server and the peer
// endpoint for each asked location, keeping the interface and keys.
inline constexpr std::string_view kConnectWireguard = R"({
  "protocol": "wireguard",
  "server": {"id": 11, "host": "sg1.vpn.example.net", "ip": "198.51.100.11", "label": "SG 1", "online": true,
             "location_id": "sg-sin", "country_code": "SG"},
  "profile": {
    "interface": {"private_key": "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=", "address": ["10.66.0.2/32"],
                  "dns": ["10.66.0.1"], "mtu": 1420},
    "peer": {"public_key": "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
             "preshared_key": "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=",
             "endpoint": "198.51.100.11:51820", "allowed_ips": ["0.0.0.0/0", "::/0"], "persistent_keepalive": 25}
  }
})";

inline constexpr std::string_view kHeartbeat = R"({"ok":true,"next_heartbeat_seconds":300})";

// The alternative download leaves sha256 and size_bytes null, so a reader of this answer meets
// null as well as values for both.
inline constexpr std::string_view kAppVersion = R"({
  "platform": "linux", "min_version": "0.1.0", "latest_version": "0.1.6",
  "download_url": "https://downloads.example.com/linux/verrinvpn_0.1.6_amd64.deb",
  "sha256": "0000000000000000000000000000000000000000000000000000000000000000", "size_bytes": 1048576,
  "released_at": "2026-11-02T08:00:00Z",
  "alt_downloads": [{"label": "ARM64", "url": "https://downloads.example.com/linux/verrinvpn_0.1.6_arm64.deb",
                     "sha256": null, "size_bytes": null}]
})";

}  // namespace vr_test::standin::samples
