/*
 * Checks the translation bundle and its lookups: both languages carry the same keys and
 * placeholder names, and each key family has an exact count. It also checks the texts for known
 * keys, the fallback order when a text is empty, and how placeholders are filled from arguments.
 */
#include "i18n.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "site.hpp"

namespace vr_core::i18n {
namespace {

using models::Locale;

// Collects the names between each { and the next }; for "{a} {b" it returns only a, since the
// second brace has no closing one.
std::set<std::string> placeholders(std::string_view text) {
  std::set<std::string> names;
  for (auto open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) break;
    names.emplace(text.substr(open + 1, close - open - 1));
  }
  return names;
}

TEST(Translations, BothLanguagesHoldTheSameKeys) {
  std::map<std::string, int> families;
  std::set<std::string> used;
  for (const auto& entry : bundle()) {
    EXPECT_FALSE(entry.en.empty()) << entry.key;
    EXPECT_FALSE(entry.id.empty()) << entry.key;
    EXPECT_EQ(placeholders(entry.en), placeholders(entry.id)) << entry.key;
    // Keys are counted by the part before the first dot; a key with no dot counts under its whole
    // name.
    ++families[std::string(entry.key.substr(0, entry.key.find('.')))];
    used.merge(placeholders(entry.en));
  }
  // The family counts below sum to 329, so adding or removing a key means changing both.
  EXPECT_EQ(bundle().size(), 329u);
  const std::map<std::string, int> expected{
      {"android", 50},   {"app", 2},          {"common", 13},   {"connect", 1}, {"connecting", 10},
      {"daemon", 14},    {"diagnostics", 11}, {"error", 16},    {"home", 16},   {"ios", 48},
      {"locations", 19}, {"login", 14},       {"nav", 4},       {"notify", 3},  {"onboarding", 14},
      {"protocol", 4},   {"services", 9},     {"settings", 28}, {"state", 6},   {"subscription", 4},
      {"tray", 6},       {"uninstall", 6},    {"update", 28},   {"warmup", 3},
  };
  EXPECT_EQ(families, expected);
  // Every placeholder name that any English text uses, and no others.
  EXPECT_EQ(used, (std::set<std::string>{"n", "email", "days", "location", "date", "c", "countries",
                                         "protocol", "total", "error", "version", "daemon", "app",
                                         "percent"}));
}

struct LookupCase {
  Locale locale;
  std::string key;
  std::string text;
};

TEST(Translations, Lookups) {
  const std::string site(site::kWebsite), devices(site::kDevicesPage), apps(site::kAppsPage);
  // Unknown keys come back unchanged in both locales, and so do a bare family name such as error
  // and the empty key; the site addresses in the expected texts come from site.hpp.
  const LookupCase cases[] = {
      {Locale::En, "error.generic", "Something went wrong. Please try again."},
      {Locale::Id, "error.generic", "Terjadi kesalahan. Coba lagi."},
      {Locale::En, "home.choose_location", "Choose a location"},
      {Locale::Id, "home.choose_location", "Pilih lokasi"},
      {Locale::En, "error.upstream",
       "Could not reach " + site + ". Check your internet connection, then try again."},
      {Locale::Id, "error.device_limit",
       "Sudah ada 30 perangkat yang masuk. Keluarkan salah satu di " + devices +
           ", lalu coba lagi."},
      {Locale::En, "update.error.not_https",
       "The download address is not secure. Download from " + apps + "."},
      {Locale::En, "no.such.key", "no.such.key"},
      {Locale::Id, "no.such.key", "no.such.key"},
      {Locale::En, "error", "error"},
      {Locale::En, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t(c.locale, c.key), c.text) << models::word(c.locale) << " " << c.key;
  }
}

TEST(Translations, EveryDaemonKeyHasBothTexts) {
  const std::string_view keys[] = {
      "error.unauthorized",      "error.service_inactive", "error.device_limit",
      "error.connection_limit",  "error.server_refused",   "error.rate_limited",
      "error.no_protocol",       "error.location_offline", "error.upstream",
      "error.tunnel_failed",     "error.tunnel_lost",      "error.generic",
      "error.update_required",   "update.error.not_https", "update.error.bad_name",
      "update.error.no_hash",    "update.error.network",   "update.error.size",
      "update.error.hash",       "update.error.io",        "update.error.none",
      "update.error.no_package", "warmup.error",           "warmup.retrying",
      "home.choose_location",
  };
  for (auto key : keys) {
    // A result equal to the key would mean the lookup fell through; the two languages must also
    // differ.
    EXPECT_NE(t(Locale::En, key), key);
    EXPECT_NE(t(Locale::Id, key), key);
    EXPECT_NE(t(Locale::En, key), t(Locale::Id, key)) << key;
  }
}

TEST(Translations, MissingTextsFallBackToIndonesianThenTheKey) {
  const Entry table[] = {
      {"a.both", "English", "Indonesia"},
      {"b.id_only", "", "Hanya Indonesia"},
      {"c.en_only", "Only English", ""},
  };
  EXPECT_EQ(lookup(table, Locale::En, "a.both"), "English");
  // An empty English text falls back to the Indonesian one.
  EXPECT_EQ(lookup(table, Locale::En, "b.id_only"), "Hanya Indonesia");
  // An empty Indonesian text does not fall back to English; the key is returned.
  EXPECT_EQ(lookup(table, Locale::Id, "c.en_only"), "c.en_only");
  EXPECT_EQ(lookup(table, Locale::En, "c.en_only"), "Only English");
  EXPECT_EQ(lookup(table, Locale::Id, "a.missing"), "a.missing");
}

struct FillCase {
  std::string key;
  std::vector<Arg> args;
  std::string text;
};

TEST(Translations, PlaceholdersAreFilledInOrder) {
  // Arguments are applied one after another over the text. With daemon first, {daemon} becomes
  // {app} and then app fills both {app}s; with app first, the inserted {app} stays. A key not in
  // the bundle such as {n}{n} is used as the text, and n set to {n} leaves it as it was. Unused
  // arguments and unfilled placeholders change nothing.
  const FillCase cases[] = {
      {"error.rate_limited", {{"n", "30"}}, "Too many requests. Please try again in 30 seconds."},
      {"error.generic", {{"n", "30"}}, "Something went wrong. Please try again."},
      {"error.rate_limited", {}, "Too many requests. Please try again in {n} seconds."},
      {"error.rate_limited", {{"m", "1"}}, "Too many requests. Please try again in {n} seconds."},
      {"update.daemon_outdated",
       {{"daemon", "{app}"}, {"app", "0.1.6"}},
       "The background service (0.1.6) is older than the app (0.1.6). Update it to use every "
       "feature."},
      {"update.daemon_outdated",
       {{"app", "0.1.6"}, {"daemon", "{app}"}},
       "The background service ({app}) is older than the app (0.1.6). Update it to use every "
       "feature."},
      {"locations.count",
       {{"total", "12"}, {"countries", "{n}"}, {"n", "5"}},
       "12 locations in 5 countries"},
      {"{n}{n}", {{"n", "{n}"}}, "{n}{n}"},
      {"{n}{n}", {{"n", "x"}}, "xx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t_args(Locale::En, c.key, c.args), c.text) << c.key;
  }
  // Indonesian texts are filled the same way.
  EXPECT_EQ(t_args(Locale::Id, "error.rate_limited", {{"n", "5"}}),
            "Terlalu banyak permintaan. Coba lagi dalam 5 detik.");
}

}  // namespace
}  // namespace vr_core::i18n
