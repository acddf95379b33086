/*
 * Turns JSON text into a Document of Nodes and stops at the first error, with the message and
 * position a streaming serde_json reader would give. parse builds a Parser, which copies the text
 * into an arena owned by the document and descends recursively from value. Scalars are filled into
 * their Node in place. Array items and object members are pushed onto the shared nodes_ and
 * members_ stacks above a base index and copied into the arena in one piece when the container
 * closes. Strings without escapes point into the copied text, while escaped ones are rebuilt
 * through scratch_.
 */
#include "json/reader.hpp"

#include "json/plain_bytes.hpp"
#include "json/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace vr_core::json {

namespace {

// The reader's messages (serde_json's texts, which the apps already know).
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Least size of a block added after the first, so a run of small allocations past the first block
// does not create tiny blocks.
constexpr std::size_t kMinBlock = 4 * 1024;

// The power of ten of a valid, non-zero JSON number's first significant digit (saturating).
long long decimal_magnitude(std::string_view number) {
  // Counts digits after the first significant one upward and leading fraction zeros downward, then
  // adds the exponent: "0.00012" gives -4, "123" gives 2, "1e400" gives 400.
  std::size_t i = number.front() == '-' ? 1 : 0;
  long long magnitude = 0;
  bool found = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (found) ++magnitude;
    if (number[i] != '0') found = true;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (!found) --magnitude;
      if (number[i] != '0') found = true;
    }
  }
  if (i < number.size()) {  // exponent
    ++i;
    const bool minus = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    long long exp = 0;
    // Clamped at 2^40 so a very long exponent cannot overflow.
    for (; i < number.size(); ++i) exp = std::min(exp * 10 + (number[i] - '0'), 1LL << 40);
    magnitude += minus ? -exp : exp;
  }
  return magnitude;
}

}  // namespace

Document::~Document() = default;

// Meant for number nodes (Codec<double> checks is_number first); every kind but U64 and I64 reads
// the float member.
double Node::to_double() const {
  switch (kind_) {
    case Kind::U64: return static_cast<double>(u_.u);
    case Kind::I64: return static_cast<double>(u_.i);
    default: return u_.f;
  }
}

const Node* Node::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// One read: a recursive descent over the bytes that builds the nodes of each container on a
// scratch stack and moves them into the document's arena when the container closes.
class Parser {
 public:
  // The first block holds the text plus at least 512 bytes: a 100-byte text gets 612 bytes, a
  // 1000-byte text 3000 bytes.
  Parser(Document& doc, std::string_view text) : doc_(doc) {
    // One first block for the copy of the text and, typically, all of its nodes.
    new_block(text.size() + std::max<std::size_t>(2 * text.size(), 512));
    // At least one byte is taken so s_ points into the arena even for empty text; every string
    // view the nodes hold then points into this copy, not the caller's buffer.
    char* copy = static_cast<char*>(allocate(text.size() ? text.size() : 1, 1));
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    s_ = copy;
    n_ = text.size();
  }

  bool run() {
    auto* root = static_cast<Node*>(allocate(sizeof(Node), alignof(Node)));
    *root = Node();
    doc_.root_ = root;
    if (!value(*root)) return false;
    skip_ws();
    // Any non-whitespace after the value, as in "1 2", is reported at that byte.
    if (i_ < n_) return peek_fail(kTrailingCharacters);
    return true;
  }

  Error take_error() { return std::move(*error_); }

 private:
  // ---- positions and errors ----

  Pos here() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }

  Pos position_of(std::size_t index) const {
    std::uint32_t line = line_;
    std::size_t start = line_start_;
    for (std::size_t j = line_start_; j < index; ++j) {
      if (s_[j] == '\n') ++line, start = j + 1;
    }
    return {line, static_cast<std::uint32_t>(index - start)};
  }

  // Problem found with the bytes read so far.
  bool fail(std::string_view message) {
    error_.emplace(std::string(message), position_of(i_));
    return false;
  }
  // Problem found with the byte under the cursor, not yet taken.
  bool peek_fail(std::string_view message) {
    // Reports the spot just past the offending byte, i.e. its 1-based column: in "[1 2]" the 2 at
    // index 3 gives column 4; at end of input the position is the end.
    error_.emplace(std::string(message), position_of(std::min(n_, i_ + 1)));
    return false;
  }

  // ---- arena ----

  void new_block(std::size_t size) {
    // The bytes start uninitialised, and each allocation made here is written before use; older
    // blocks stay in the document, so pointers into them stay valid.
    doc_.blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    capacity_ = size;
    used_ = 0;
  }

  void* allocate(std::size_t size, std::size_t align) {
    // Rounds up to align, which must be a power of two: used_ 13 with align 8 gives 16.
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + size > capacity_) {
      // The rest of the old block is abandoned; the new one holds at least the request, 4 KiB and
      // twice the old capacity.
      new_block(std::max({size, kMinBlock, capacity_ * 2}));
      at = 0;
    }
    used_ = at + size;
    return doc_.blocks_.back().get() + at;
  }

  template <class T>
  const T* store(const std::vector<T>& stack, std::size_t base) {
    const std::size_t count = stack.size() - base;
    if (count == 0) return nullptr;
    auto* out = static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
    std::memcpy(static_cast<void*>(out), stack.data() + base, count * sizeof(T));
    return out;
  }

  // ---- grammar ----

  void skip_ws() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  bool value(Node& out) {
    skip_ws();
    if (i_ == n_) return peek_fail(kEofValue);
    // begin_ and end_ bracket the value; error_pos and first_byte in the codec build their
    // positions from them.
    out.begin_ = here();
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!ident("ull")) return false;
        out.kind_ = Kind::Null;
        break;
      case 't':
        ++i_;
        if (!ident("rue")) return false;
        out.kind_ = Kind::Bool;
        out.u_.b = true;
        break;
      case 'f':
        ++i_;
        if (!ident("alse")) return false;
        out.kind_ = Kind::Bool;
        out.u_.b = false;
        break;
      case '"': {
        ++i_;
        std::string_view text;
        if (!string(text)) return false;
        out.kind_ = Kind::String;
        out.u_.s = text.data();
        out.count_ = static_cast<std::uint32_t>(text.size());
        break;
      }
      case '[':
        if (!array(out)) return false;
        break;
      case '{':
        if (!object(out)) return false;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!number(out)) return false;
        break;
      default:
        return peek_fail(kExpectedValue);
    }
    out.end_ = here();
    return true;
  }

  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == n_) return fail(kEofValue);
      // The mismatched byte is consumed first, so "nux" fails at column 3, after the x.
      if (s_[i_++] != expected) return fail(kExpectedIdent);
    }
    return true;
  }

  bool enter() {
    // depth_left_ starts at kMaxDepth + 1, so kMaxDepth nested containers open and the next one
    // fails at its bracket; the increment after a container closes gives the level back.
    if (--depth_left_ == 0) return peek_fail(kRecursionLimit);
    ++i_;
    return true;
  }

  bool array(Node& out) {
    if (!enter()) return false;
    // Nested values push and pop above base, so when the loop ends the stack from base holds
    // exactly this array's direct items.
    const std::size_t base = nodes_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) return peek_fail(kEofList);
      if (s_[i_] == ']') {
        ++i_;
        break;
      }
      if (!first) {
        if (s_[i_] != ',') return peek_fail(kExpectedListCommaOrEnd);
        ++i_;
        skip_ws();
        // "[1,]" is reported at the ]; end of input after the comma falls through to value()'s EOF
        // error.
        if (i_ < n_ && s_[i_] == ']') return peek_fail(kTrailingComma);
      }
      Node item;
      if (!value(item)) return false;
      nodes_.push_back(item);
    }
    ++depth_left_;
    out.kind_ = Kind::Array;
    out.count_ = static_cast<std::uint32_t>(nodes_.size() - base);
    out.u_.items = store(nodes_, base);
    nodes_.resize(base);
    return true;
  }

  bool object(Node& out) {
    if (!enter()) return false;
    const std::size_t base = members_.size();
    for (bool first = true;; first = false) {
      skip_ws();
      if (i_ == n_) return peek_fail(kEofObject);
      if (s_[i_] == '}') {
        ++i_;
        break;
      }
      if (!first) {
        if (s_[i_] != ',') return peek_fail(kExpectedObjectCommaOrEnd);
        ++i_;
        skip_ws();
        if (i_ == n_) return peek_fail(kEofValue);
        if (s_[i_] == '}') return peek_fail(kTrailingComma);
      }
      if (s_[i_] != '"') return peek_fail(kKeyMustBeString);
      ++i_;
      Member m;
      if (!string(m.key)) return false;
      // Recorded just past the key's closing quote; decode_word and find_tag report key errors
      // there.
      m.key_end = here();
      skip_ws();
      if (i_ == n_) return peek_fail(kEofObject);
      if (s_[i_] != ':') return peek_fail(kExpectedColon);
      ++i_;
      if (!value(m.value)) return false;
      members_.push_back(m);
    }
    ++depth_left_;
    out.kind_ = Kind::Object;
    out.count_ = static_cast<std::uint32_t>(members_.size() - base);
    out.u_.members = store(members_, base);
    members_.resize(base);
    return true;
  }

  // After the opening quote; on success the cursor is past the closing quote. Text without
  // escapes stays in the document's copy of the input; escaped text is rebuilt in the arena.
  bool string(std::string_view& out) {
    std::size_t start = i_;
    bool escaped = false;
    bool bad_utf8 = false;
    for (;;) {
      while (i_ < n_ && detail::kPlainBytes[static_cast<unsigned char>(s_[i_])]) ++i_;
      if (i_ == n_) return fail(kEofString);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        // The run since the last escape is added before the rebuilt text is taken.
        if (escaped) scratch_.append(s_ + start, i_ - start);
        ++i_;
        // Like serde_json, the text is checked as a whole once the string has ended.
        if (bad_utf8) return fail(kInvalidUnicode);
        if (!escaped) {
          out = std::string_view(s_ + start, i_ - 1 - start);
        } else {
          char* copy = static_cast<char*>(allocate(scratch_.size() ? scratch_.size() : 1, 1));
          std::memcpy(copy, scratch_.data(), scratch_.size());
          out = std::string_view(copy, scratch_.size());
        }
        return true;
      }
      if (c == '\\') {
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(s_ + start, i_ - start);
        ++i_;
        if (!escape()) return false;
        start = i_;
      } else if (c >= 0x80) {
        // A multi-byte sequence is only flagged here, so scanning goes on to the closing quote.
        auto seq = utf8::check(reinterpret_cast<const unsigned char*>(s_ + i_), n_ - i_);
        bad_utf8 |= !seq.valid;
        i_ += seq.length;
      } else {
        ++i_;
        // What is left are bytes below 0x20; the byte is consumed first, so the error lies just
        // after it.
        return fail(kControlCharacter);
      }
    }
  }

  // After the backslash.
  bool escape() {
    if (i_ == n_) return fail(kEofString);
    switch (s_[i_++]) {
      case '"': scratch_ += '"'; return true;
      case '\\': scratch_ += '\\'; return true;
      case '/': scratch_ += '/'; return true;
      case 'b': scratch_ += '\b'; return true;
      case 'f': scratch_ += '\f'; return true;
      case 'n': scratch_ += '\n'; return true;
      case 'r': scratch_ += '\r'; return true;
      case 't': scratch_ += '\t'; return true;
      case 'u': return unicode_escape();
      default: return fail(kInvalidEscape);
    }
  }

  bool hex4(std::uint32_t& out) {
    // With fewer than four bytes left the cursor moves to the end, so the error is placed at end
    // of input.
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(kEofString);
    }
    out = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(s_[i_ + k]);
      ok &= v >= 0;
      out = (out << 4) | static_cast<std::uint32_t>(v & 0xF);
    }
    i_ += 4;
    return ok || fail(kInvalidEscape);
  }

  bool unicode_escape() {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(kLoneSurrogate);
    if (n >= 0xD800 && n <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (i_ == n_) return fail(kEofString);
        if (s_[i_++] != want) return fail(kUnexpectedEndOfHex);
      }
      std::uint32_t n2 = 0;
      if (!hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(kLoneSurrogate);
      // Joins the pair: D83D and DE00 give ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
      n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    utf8::append(static_cast<char32_t>(n), scratch_);
    return true;
  }

  bool number(Node& out) {
    const std::size_t begin = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == n_) return fail(kEofValue);
    const char first = s_[i_++];
    // significand collects the integer digits, overflow flags a value past 2^64 - 1, and nonzero
    // notes any non-zero digit before the exponent.
    std::uint64_t significand = first - '0';
    bool overflow = false;
    bool nonzero = first != '0';
    if (first == '0') {
      // A leading zero followed by a digit, as in "01", is reported just past the second digit.
      if (i_ < n_ && is_digit(s_[i_])) return peek_fail(kInvalidNumber);
    } else if (is_digit(first)) {
      while (i_ < n_ && is_digit(s_[i_])) {
        const unsigned d = s_[i_++] - '0';
        overflow |= __builtin_mul_overflow(significand, 10, &significand) ||
                    __builtin_add_overflow(significand, d, &significand);
      }
    } else {
      return fail(kInvalidNumber);
    }
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ == n_) return peek_fail(kEofValue);
      if (!is_digit(s_[i_])) return peek_fail(kInvalidNumber);
      while (i_ < n_ && is_digit(s_[i_])) nonzero |= s_[i_++] != '0';
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
      if (i_ == n_) return fail(kEofValue);
      if (!is_digit(s_[i_++])) return fail(kInvalidNumber);
      std::int32_t exp = s_[i_ - 1] - '0';
      while (i_ < n_ && is_digit(s_[i_])) {
        const int d = s_[i_++] - '0';
        // Stops before exp would pass INT32_MAX: a non-zero number with a huge positive exponent
        // is out of range, while zero or a negative exponent skips the remaining digits and is
        // left to from_chars.
        if (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
          if (nonzero && positive_exp) return fail(kNumberOutOfRange);
          while (i_ < n_ && is_digit(s_[i_])) ++i_;
          break;
        }
        exp = exp * 10 + d;
      }
    }
    // Integers without a '.' or exponent that fit stay exact: non-negative ones become U64,
    // negative ones down to -2^63 become I64.
    if (!is_float && !overflow) {
      if (!negative) {
        out.kind_ = Kind::U64;
        out.u_.u = significand;
        return true;
      }
      // "-0" fails the non-zero test and becomes the double -0.0; "-9223372036854775808" has
      // significand 2^63 and, through the unsigned 0 - significand, becomes INT64_MIN.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        out.kind_ = Kind::I64;
        out.u_.i = static_cast<std::int64_t>(0 - significand);
        return true;
      }
    }
    double d = 0;
    // Parses the whole text with its sign; "18446744073709551616" overflowed the significand and
    // arrives here as a double.
    auto res = std::from_chars(s_ + begin, s_ + i_, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large for a double, or so small that it reads as zero.
      if (decimal_magnitude(std::string_view(s_ + begin, i_ - begin)) > 0) {
        return fail(kNumberOutOfRange);
      }
      d = negative ? -0.0 : 0.0;
    }
    out.kind_ = Kind::F64;
    out.u_.f = d;
    return true;
  }

  Document& doc_;
  const char* s_ = nullptr;
  std::size_t n_ = 0;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  // Index of the first byte of the current line; columns are counted from it.
  std::size_t line_start_ = 0;
  int depth_left_ = kMaxDepth + 1;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  // Scratch stacks shared by every nesting level; each open container owns the part above its
  // base.
  std::vector<Node> nodes_;
  std::vector<Member> members_;
  std::string scratch_;
  // Set by fail or peek_fail; parsing stops at the first error, so it is set once and read by
  // take_error after run returns false.
  std::optional<Error> error_;
};

Result<Document> parse(std::string_view text) {
  // Positions and element counts are 32-bit, so texts of 2^32 - 1 bytes or more are refused, with
  // no position.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return Error("input too large", std::nullopt);
  }
  Document doc;
  Parser parser(doc, text);
  if (!parser.run()) return parser.take_error();
  return doc;
}

}  // namespace vr_core::json
