#include "ovpn.hpp"

#include "ovpn_options.hpp"
#include "ovpn_words.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vr_core::profile {
namespace {

using namespace std::string_view_literals;
using text::parse_decimal;

// The one inline block whose lines openvpn reads as options.
constexpr std::string_view kConnection = "connection";

// openvpn reads a line of at most 255 bytes with its line end (carriage returns count): it
// refuses a longer option line ("Maximum option line length (256) exceeded"), and cuts a longer
// line of an inline block, reading the rest as a line of its own. So a line holds this many
// bytes before its line feed.
constexpr std::size_t kMaxLine = 254;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

ProfileError refuse(std::string message) { return ProfileError{"ovpn", std::move(message)}; }

// The words of a line, as openvpn takes them.
using Words = std::vector<std::string>;

// Around block tags openvpn's blanks are those of its words.
std::string_view trim_start_blank(std::string_view s) {
  while (!s.empty() && is_ovpn_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blank(std::string_view s) {
  s = trim_start_blank(s);
  while (!s.empty() && is_ovpn_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool has_quoting(std::string_view word) {
  return word.find_first_of("\"'\\"sv) != std::string_view::npos;
}

// Real option names are printable ASCII; anything else would be read differently by some
// reader.
bool is_plain_name(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool eq_ignore_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// "none" is openvpn's word for no cipher or no digest, and OpenSSL's null algorithms go by
// "NULL"; in a list ("data-ciphers a:b") each entry counts.
bool names_no_protection(std::string_view value) {
  for (std::string_view rest = value;;) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    if (eq_ignore_case(entry, "none") || eq_ignore_case(entry, "null")) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The key direction of a "tls-auth FILE 1" or "secret FILE 0" line, which openvpn also gives the
// block of that tag, as "key-direction" does.
std::optional<std::string> key_direction(std::string_view name, const Words& words) {
  if ((name != "tls-auth" && name != "secret") || words.size() != 3) return std::nullopt;
  if (words[2] != "0" && words[2] != "1") return std::nullopt;
  return words[2];
}

// Which word of a route line is its gateway: "route network netmask gateway metric",
// "route-ipv6 network/bits gateway metric".
std::size_t gateway_word(std::string_view name) { return name == "route-ipv6" ? 2 : 3; }

// A route goes into the tunnel when it names no gateway of its own (none, left blank,
// "default") or names the tunnel's far end; any other gateway, "net_gateway" (the host's own)
// and "remote_host" among them, sends it elsewhere.
bool routes_into_tunnel(std::string_view name, const Words& words) {
  const std::size_t at = gateway_word(name);
  if (words.size() <= at) return true;
  const std::string_view gateway = words[at];
  return gateway.empty() || gateway == "default" || gateway == "vpn_gateway";
}

std::string_view directive_name(std::string_view first_word) {
  while (first_word.starts_with("--")) first_word.remove_prefix(2);
  return first_word;
}

// How many leading words of a proxy line openvpn takes as the proxy's address: the name, the
// host and the port. What follows is the credential file (and an authentication method).
std::optional<std::size_t> proxy_address_words(std::string_view name) {
  if (name == "http-proxy" || name == "socks-proxy") return 3;
  return std::nullopt;
}

// The compression framing that `words` ask for, without compressing: "comp-lzo no", "compress
// stub" or "compress stub-v2" (the framing of lz4-v2). True when a word changed.
bool to_framing_only(std::string_view name, Words& words) {
  if (name == "comp-lzo") {
    if (words.size() == 2 && words[1] == "no") return false;
    words = {words.front(), "no"};
    return true;
  }
  if (words.size() < 2 || words[1] == "stub" || words[1] == "stub-v2") return false;
  words = {words.front(), words[1] == "lz4-v2" ? "stub-v2" : "stub"};
  return true;
}

std::optional<Remote> read_remote(const Words& words) {
  if (words.size() < 2) return std::nullopt;
  Remote remote{std::string(words[1]), std::nullopt, std::nullopt};
  if (words.size() > 2) {
    if (auto n = parse_decimal(words[2], 65535)) remote.port = static_cast<std::uint16_t>(*n);
  }
  if (words.size() > 3) remote.proto = std::string(words[3]);
  return remote;
}

// One pass over the lines, in openvpn's reading: outside inline blocks every line is an
// option, inside one every line is data until its close tag, except in <connection>, whose
// lines are options again.
class Filter {
 public:
  explicit Filter(std::size_t size) { out_.text.reserve(size + 1); }

  // Line `number` (from 1), without its line feed, with its carriage returns: openvpn reads
  // them as blanks, and a backslash before one takes it into a word.
  std::optional<ProfileError> line(std::string_view with_cr, std::size_t number) {
    line_number_ = number;
    std::string_view raw = with_cr;
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    if (!tag_) return option(with_cr, false);
    const std::string close = fmt::format("</{}>", *tag_);
    const std::string_view lead = trim_start_blank(raw);
    if (lead.starts_with(close)) {
      // openvpn ends the block here and ignores whatever follows the tag on this line.
      keep(trim_blank(lead.substr(close.size())).empty() ? raw : std::string_view(close));
      tag_.reset();
      return std::nullopt;
    }
    // Looks like an end to one reader and not to the other (a Unicode blank before it, a
    // misspelt tag): nothing certain can follow.
    if (text::trim(raw).starts_with("</")) {
      return refuse(fmt::format("unclear end of inline <{}> in line {}", *tag_, line_number_));
    }
    if (*tag_ == kConnection) return option(with_cr, true);
    keep(raw);
    return std::nullopt;
  }

  Result<SanitizedOvpn, ProfileError> finish() && {
    if (tag_) return refuse("unterminated inline block");
    if (out_.remotes.empty()) return refuse("no remote");
    return std::move(out_);
  }

 private:
  void keep(std::string_view raw) {
    out_.text.append(raw);
    out_.text.push_back('\n');
  }

  // The line is judged by its words as openvpn takes them, and what is kept is written anew
  // from those words, so that openvpn reads exactly what was judged.
  std::optional<ProfileError> option(std::string_view with_cr, bool in_connection) {
    auto read = read_ovpn_words(fmt::format("{}\n", with_cr));
    if (!read) return refuse(fmt::format("line {}: {}", line_number_, read.error().message()));
    if (read->empty()) return keep_words({});  // blank or a comment
    // openvpn unquotes and unescapes the name ('"<ca>"' opens a block); no real name needs it.
    if (!read->front().bare || has_quoting(read->front().text)) {
      return refuse(
          fmt::format("quote or backslash in the directive name of line {}", line_number_));
    }
    Words words;
    for (auto& word : *read) words.push_back(std::move(word.text));
    const std::string_view first = words.front();
    if (!is_plain_name(first)) {
      return refuse(fmt::format("unclear directive name in line {}", line_number_));
    }
    const std::string name(directive_name(first));
    if (name.starts_with('<')) return open_block(first, name, words.size(), in_connection);

    // A name the table does not hold is dropped like a denied one.
    const OpenvpnOption* known = find_openvpn_option(name);
    switch (known ? known->use : OptionUse::Dropped) {
      case OptionUse::Dropped:
        return drop(name);
      case OptionUse::BlockOnly:
        // openvpn reads a line's "[inline]" as a file of that name in its working folder; only
        // the block is the profile's content. A direction the line gave the key stays, outside
        // <connection> (where a tls-auth line is the entry's own file and key-direction is not
        // read).
        drop(name);
        if (auto direction = key_direction(name, words); direction && !in_connection) {
          return keep_words({"key-direction", *direction});
        }
        return std::nullopt;
      case OptionUse::KeptUnlessNone:
        if (auto refused = refuse_no_protection(name, words)) return refused;
        break;
      case OptionUse::KeptIntoTunnel:
        if (!routes_into_tunnel(name, words)) return drop(name);
        break;
      case OptionUse::FramingOnly:
        if (to_framing_only(name, words)) drop(name);
        break;
      case OptionUse::Kept:
      case OptionUse::KeptOrBlock:
        break;
    }
    // The proxy's host and port stay; the credential file (or method) after them goes.
    if (const auto address = proxy_address_words(name); address && words.size() > *address) {
      drop(name);
      words.resize(*address);
    }
    if (name == "remote" && !in_connection) {
      if (auto remote = read_remote(words)) out_.remotes.push_back(std::move(*remote));
    }
    if (name == "proto" && !in_connection && words.size() > 1) out_.proto = words[1];
    return keep_words(words);
  }

  std::optional<ProfileError> keep_words(const Words& words) {
    const auto line = write_ovpn_words(words);
    if (!line) return refuse(fmt::format("line break in a word of line {}", line_number_));
    if (line->size() > kMaxLine) {
      return refuse(fmt::format("line {} is longer than the {} bytes openvpn reads before a line feed once quoted",
                                line_number_, kMaxLine));
    }
    keep(*line);
    return std::nullopt;
  }

  std::optional<ProfileError> drop(std::string_view name) {
    out_.removed.emplace_back(name);
    return std::nullopt;
  }

  // openvpn opens a block on a line whose one word is "<tag>", after one leading "--" or none.
  std::optional<ProfileError> open_block(std::string_view first, std::string_view name,
                                         std::size_t words, bool in_connection) {
    const bool read_as_block = words == 1 && name.size() >= 2 && name.ends_with('>') &&
                               (first.size() == name.size() || first.size() == name.size() + 2);
    if (!read_as_block) {
      return refuse(fmt::format("unclear inline block opening in line {}", line_number_));
    }
    const std::string_view tag = name.substr(1, name.size() - 2);
    // openvpn would open a block "/ca" here, which no option takes.
    if (tag.starts_with('/')) {
      return refuse(fmt::format("stray <{}> in line {}", tag, line_number_));
    }
    if (!opens_inline_block(tag)) return refuse(fmt::format("inline <{}> is not allowed", tag));
    if (in_connection) {
      return refuse(fmt::format("inline <{}> inside <connection> in line {}", tag, line_number_));
    }
    tag_ = std::string(tag);
    keep(first);
    return std::nullopt;
  }

  // The data channel is never in clear nor unauthenticated.
  std::optional<ProfileError> refuse_no_protection(std::string_view name, const Words& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (names_no_protection(words[i])) {
        return refuse(fmt::format("\"{} {}\" in line {} leaves the data channel {}", name, words[i],
                                  line_number_, name == "auth" ? "unauthenticated" : "in clear"));
      }
    }
    return std::nullopt;
  }

  SanitizedOvpn out_;
  std::optional<std::string> tag_;  // set while inside an inline block
  std::size_t line_number_ = 0;
};

}  // namespace

Result<SanitizedOvpn, ProfileError> sanitize_ovpn(std::string_view input) {
  // openvpn skips a byte-order mark at the very start, as editors on other systems write it.
  if (input.starts_with(kByteOrderMark)) input.remove_prefix(kByteOrderMark.size());

  Filter filter(input.size());
  std::size_t line_number = 0;
  for (std::string_view rest = input; !rest.empty();) {
    ++line_number;
    const auto lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

    // Also a last line without its line feed: it gets one.
    if (raw.size() > kMaxLine) {
      return refuse(fmt::format("line {} is longer than the {} bytes openvpn reads before a line feed",
                                line_number, kMaxLine));
    }
    // A mark that is not at the start now can become so once the lines before it are dropped.
    if (raw.find(kByteOrderMark) != std::string_view::npos) {
      return refuse(fmt::format("byte-order mark in line {}", line_number));
    }
    // openvpn's reader would end the line at a NUL byte and take what follows it as unseen.
    if (raw.find('\0') != std::string_view::npos) {
      return refuse(fmt::format("NUL byte in line {}", line_number));
    }
    if (auto refused = filter.line(raw, line_number)) return std::move(*refused);
  }
  return std::move(filter).finish();
}

std::string ovpn_mgmt_quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace vr_core::profile
