// The strict JSON reader: bytes to a document of positioned nodes.
//
// Strict means: RFC 8259 syntax only (no comments, no trailing commas, no NaN), strings must be
// valid UTF-8 (escapes included, surrogates paired), arrays and objects nest at most 127 deep,
// and only white space (space, tab, LF, CR) may follow the top value. Error messages and their
// positions are those the service's other clients see from serde_json:
// "EOF while parsing a value at line 1 column 0", "trailing characters at line 1 column 5"...
//
// Numbers keep their kind: a non-negative integer that fits is U64, a negative one that fits
// I64, anything else F64 (a float that would overflow to infinity is "number out of range").
// Objects keep their members in text order, duplicates included, so record decoders can report
// them.
#pragma once

#include "json/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vr_core::json {

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

struct Member;

// One value of a document. Nodes live in their document's arena: copy them freely (they are
// small and trivially copyable) but never let one outlive its `Document`.
class Node {
 public:
  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }

  // Accessors require the matching kind.
  bool as_bool() const { return u_.b; }
  std::uint64_t as_u64() const { return u_.u; }
  std::int64_t as_i64() const { return u_.i; }
  double as_f64() const { return u_.f; }
  // Any number as a double (what a float field accepts).
  double to_double() const;
  std::string_view as_string() const { return {u_.s, count_}; }
  std::span<const Node> items() const { return {u_.items, count_}; }
  std::span<const Member> members() const;

  // First member with this key, or nullptr (also for a node that is not an object).
  const Node* find(std::string_view key) const;

  // Position before the node's first byte, and just after its last byte.
  Pos begin() const { return begin_; }
  Pos end() const { return end_; }

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  std::uint32_t count_ = 0;  // string bytes, array items or object members
  Pos begin_;
  Pos end_;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    const char* s;
    const Node* items;
    const Member* members;
  } u_{.u = 0};
};

struct Member {
  std::string_view key;
  Pos key_end;  // just after the key's closing quote
  Node value;
};

inline std::span<const Member> Node::members() const { return {u_.members, count_}; }

// The result of a successful read: owns the bytes of every node (and a copy of the text).
class Document;
// Reads one JSON text. The document does not refer to `text` afterwards.
Result<Document> parse(std::string_view text);

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document();

  // Every node, the root included, stays where it is when the document is moved.
  const Node& root() const { return *root_; }

 private:
  friend class Parser;
  friend Result<Document> parse(std::string_view text);
  Document() = default;
  const Node* root_ = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

// Nesting limit: arrays and objects 127 deep read, 128 fail "recursion limit exceeded".
inline constexpr int kMaxDepth = 127;

}  // namespace vr_core::json
