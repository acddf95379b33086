// The words of one OpenVPN configuration line as openvpn 2.6 reads them, and the line that
// gives given words back. openvpn's reading, checked against the installed openvpn:
//  - words are separated by the C locale's white space; a "#" or ";" where a word would start
//    (even after a backslash) begins a comment that runs to the end of the line;
//  - a word that starts with `"` runs to the next `"` that no backslash escapes, one that starts
//    with `'` to the next `'`; the word ends at its closing quote, and what follows it starts a
//    new word ("18080"/etc/shadow is "18080" and "/etc/shadow"). A quote inside a word that did
//    not start with one is an ordinary character;
//  - outside single quotes a backslash takes the next character as it is, which must be a
//    backslash, a `"` or a blank (in a word: "a\ b" is one word); any other character after it
//    ends openvpn's reading of the file. Inside single quotes it is an ordinary character. The
//    line end is a blank too: a word that ends in a backslash takes the line feed (or the
//    carriage return of a "\r\n" end) into itself ("abc\" reads "abc" and a line feed), and the
//    next line is a line of its own;
//  - `""` is an empty word; at most 16 words are read, the rest of the line is not.
#pragma once

#include "result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vr_core::profile {

// openvpn's blanks: the C locale's white space. Unicode spaces are ordinary characters to it.
bool is_ovpn_blank(char c);

struct OvpnWord {
  std::string text;  // as openvpn takes it: quotes and escapes resolved
  bool bare;         // written as it is taken, without a quote or a backslash around or in it
};

// openvpn reads no more words than this from a line.
inline constexpr std::size_t kMaxOvpnWords = 16;

// The words of `line`, given with its line end as openvpn reads it (its carriage returns and
// line feed), or why openvpn would not read them as given: an unclosed quote, a backslash before
// another character or at the very end of the text, more words than openvpn reads.
vr_core::Result<std::vector<OvpnWord>> read_ovpn_words(std::string_view line);

// A line (without its line feed) whose reading by `read_ovpn_words`, once a line feed follows it,
// is `words`, in that order: each word as it is where that reads the same, else in double quotes
// with `\` and `"` escaped by a backslash. A last word that ends in one line feed or carriage
// return, as a trailing backslash gives, is written with escapes and no quotes, ending in that
// backslash (and the carriage return). None for a word holding a NUL, a carriage return or a
// line feed anywhere else, which no line can carry.
std::optional<std::string> write_ovpn_words(std::span<const std::string> words);

}  // namespace vr_core::profile
