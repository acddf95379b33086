// The built-in translation table: every user-facing text in Indonesian and English. It also
// holds the texts of the product's apps, which the daemon itself never reads.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "models/enums.hpp"

namespace vr_core::i18n {

// One key with its text in each language; an empty text means the language lacks it.
struct Entry {
  std::string_view key;
  std::string_view en;
  std::string_view id;
};

// The whole table, sorted by key (byte order), read-only for the life of the process.
std::span<const Entry> bundle();

// The text of `key` in `locale` from `table` (sorted by key); a text the language lacks
// falls back to Indonesian, and a key neither holds comes back as the text itself.
std::string lookup(std::span<const Entry> table, models::Locale locale, std::string_view key);

// `lookup` over the built-in table.
std::string t(models::Locale locale, std::string_view key);

struct Arg {
  std::string_view name;
  std::string_view value;
};

// The text of `key` with "{name}" replaced by the value of each pair, the pairs applied in
// order, each to the result of the one before; placeholders without a pair stay as they are.
std::string t_args(models::Locale locale, std::string_view key, std::span<const Arg> args);
std::string t_args(models::Locale locale, std::string_view key, std::initializer_list<Arg> args);

}  // namespace vr_core::i18n
