// The filter for OpenVPN configurations from the service. openvpn later runs as root with
// scripts allowed, so a directive stays only when the table of ovpn_options.hpp keeps it; every
// other name, known or not, is dropped. A file's content may come only inline, and only for an
// option the table keeps inline: a line naming a file goes, "ca [inline]" too (openvpn would open
// a file "[inline]"); any other inline block refuses the text, as does a value that
// leaves the data channel in clear or unauthenticated ("cipher none"). Proxy lines keep exactly
// their host and port words, compression lines only their framing. Each option line is judged by its words as openvpn 2.6 takes them
// (ovpn_words.hpp: quotes, backslashes, comments), and a kept line is written anew from those
// words, so that what openvpn reads is what was judged (a word that a trailing backslash ends
// with a line break included); a line openvpn would not read as given, one longer than it reads
// (255 bytes with the line end), or one whose words no line can carry, refuses the text. Lines are read the way openvpn 2.6 reads
// them: a byte-order mark at the very start is skipped; its blanks are the C locale's white
// space (never a Unicode space); a line whose only word is "<tag>" or "--<tag>" (a comment may
// follow) opens an inline block, and the first line that starts with "</tag>" after blanks
// closes it, whatever follows; the lines of a <connection> block are options. Whatever the two
// readings could disagree on (quoted or non-ASCII names, over-long lines, a line inside a block
// that looks like its end and is not, a byte-order mark past the start, NUL bytes) refuses the
// whole text.
#pragma once

#include "profile.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr_core::profile {

// One kept "remote" line.
struct Remote {
  std::string host;                  // the second word, never empty
  std::optional<std::uint16_t> port;  // the third word, when it is a number 0-65535
  std::optional<std::string> proto;   // the fourth word as written

  friend bool operator==(const Remote&, const Remote&) = default;
};

struct SanitizedOvpn {
  std::string text;                  // the kept lines, each ending in "\n": option lines
                                     // written anew from their words, inline data as it came
  std::vector<std::string> removed;  // names of the dropped directives (unknown ones too), of
                                     // the proxy lines that lost their credential file and of the
                                     // compression lines that lost their algorithm, in order,
                                     // with repeats
  std::vector<Remote> remotes;       // in order of appearance, outside inline blocks only
  std::optional<std::string> proto;  // the second word of the last "proto" line outside inline
                                     // blocks: openvpn's protocol for a remote that names none
};

// Filters `text`. Errors have field "ovpn" and name the line where they can; among the
// messages: "inline <{}> is not allowed", "unterminated inline block", "no remote".
Result<SanitizedOvpn, ProfileError> sanitize_ovpn(std::string_view text);

// One argument of a management-interface command: in double quotes, with `"` and `\` escaped
// by a backslash and CR and LF left out, so that a value can never start a second command.
std::string ovpn_mgmt_quote(std::string_view value);

}  // namespace vr_core::profile
