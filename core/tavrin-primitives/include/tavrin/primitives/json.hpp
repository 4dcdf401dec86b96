#pragma once
// The one JSON record layer of the system, over nlohmann::json.
//
// Reading rules (every record follows them):
//  - keys match exactly; keys a record does not declare are ignored;
//  - a declared key given twice is refused ("duplicate field `x`"), while
//    maps and generic values keep the last one;
//  - a missing required key is refused ("missing field `x`");
//  - a record may also be given as an array of its values in declaration
//    order, trailing optional/defaulted ones may be left off;
//  - unit enumerations are their exact wire word, or {"word": null};
//  - unsigned integers must be JSON integers without sign or fraction and
//    fit their width;
//  - nesting 128 deep is refused on every parse of outside text (127 reads).
// Writing rules:
//  - records come out in declaration order (Ordered), generic values in
//    byte order of their keys (Value); compact unless a file asks for the
//    two-space pretty form; absent optionals are left out.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavrin/primitives/ids.hpp"

// Unwraps a Result into `dst` or returns its error from the enclosing
// function. `dst` is a declaration or any assignable place:
//   TAVRIN_TRY(auto name, r->req<std::string>("name"));
//   TAVRIN_TRY(out.count, r->def<std::uint32_t>("count", 0));
#define TAVRIN_TRY(dst, ...) TAVRIN_TRY_NAMED_(dst, TAVRIN_TRY_CAT_(tavrin_try_result_, __LINE__), __VA_ARGS__)
#define TAVRIN_TRY_CAT_(a, b) TAVRIN_TRY_CAT2_(a, b)
#define TAVRIN_TRY_CAT2_(a, b) a##b
#define TAVRIN_TRY_NAMED_(dst, tmp, ...)                     \
  auto tmp = (__VA_ARGS__);                                  \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  dst = std::move(*tmp)

namespace tavrin::primitives::json {

using Value = nlohmann::json;            // generic value: keys in byte order
using Ordered = nlohmann::ordered_json;  // record output: keys in insertion order

struct Error {
  std::string message;
};
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error{std::move(msg)}); }

// Keys that were given twice in each object of a parsed text.
class Dups {
 public:
  bool has(const Value& object, std::string_view key) const;
  void add(const Value::object_t* object, std::string_view key);
  // Drops the entries of every object inside `v`, before `v` is destroyed.
  void forget(const Value& v);
  bool empty() const { return table_.empty(); }

 private:
  std::map<const Value::object_t*, std::set<std::string, std::less<>>> table_;
};

// Context of a typed read: the duplicate table of the text the value came
// from, or none for values built in memory.
struct Ctx {
  const Dups* dups = nullptr;
};

struct Document {
  Value root;
  std::shared_ptr<Dups> dups;
  Ctx ctx() const { return Ctx{dups.get()}; }
};

constexpr int kMaxDepth = 128;

// Strict parse of outside text: whole text valid UTF-8, not empty, nesting at
// most 127 deep (kMaxDepth is refused), duplicated keys recorded.
Result<Document> parse(std::string_view text);
// The same, keeping only the value.
Result<Value> parse_value(std::string_view text);

// Compact / two-space pretty text. Never fails: each ill-formed UTF-8
// piece of a key or string is written as U+FFFD (as text::from_utf8_lossy
// does); well-formed text is written unchanged.
std::string dump(const Ordered& v);
std::string dump(const Value& v);
std::string dump_pretty(const Ordered& v);
std::string dump_pretty(const Value& v);

// True when every key and string in `v` is valid UTF-8: what dump() then
// writes unchanged.
bool all_strings_utf8(const Ordered& v);

// Overwrites the bytes of every string in `v` (keys excepted) with zeros
// the compiler cannot skip, for trees parsed from secret text.
void wipe_strings(Value& v);

// Serde-style wording of what a value is: "integer `5`", "string \"x\"",
// "map", "sequence", "null", "boolean `true`", "floating point `1.5`".
std::string describe(const Value& v);
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);

// ---------------------------------------------------------------- enums

// Specialise for a unit enumeration:
//   template <> struct EnumWords<Color> {
//     static constexpr std::array<std::pair<Color, std::string_view>, 2> words{{...}};
//   };
template <class E>
struct EnumWords;

template <class E, class = void>
struct is_word_enum : std::false_type {};
template <class E>
struct is_word_enum<E, std::void_t<decltype(EnumWords<E>::words)>> : std::true_type {};

std::string expected_variants(std::initializer_list<std::string_view> words);
std::string expected_variants(const std::vector<std::string_view>& words);

template <class E>
std::string_view word_of(E e) {
  for (const auto& [v, w] : EnumWords<E>::words)
    if (v == e) return w;
  return {};
}
template <class E>
std::optional<E> enum_from_word(std::string_view word) {
  for (const auto& [v, w] : EnumWords<E>::words)
    if (w == word) return v;
  return std::nullopt;
}

// Reads the word of a unit enumeration from a string or {"word": null}.
Result<std::string> read_unit_variant(const Value& v);

// ---------------------------------------------------------------- codecs

// Codec<T>::read(value, ctx) -> Result<T>; Codec<T>::write(t) -> Ordered.
// Records provide `static Result<T> read_json(const Value&, const Ctx&)` and
// `Ordered write_json() const`; the default codec forwards to them.
template <class T, class = void>
struct Codec {
  static Result<T> read(const Value& v, const Ctx& ctx) { return T::read_json(v, ctx); }
  static Ordered write(const T& t) { return t.write_json(); }
};

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
  static Result<T> read(const Value& v, const Ctx&) {
    auto r = read_unsigned(v, std::numeric_limits<T>::max(), name());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
  static Ordered write(T t) { return Ordered(static_cast<std::uint64_t>(t)); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  }
  static Result<T> read(const Value& v, const Ctx&) {
    auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name());
    if (!r) return std::unexpected(r.error());
    return static_cast<T>(*r);
  }
  static Ordered write(T t) { return Ordered(static_cast<std::int64_t>(t)); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Value& v, const Ctx&);
  static Ordered write(bool b) { return Ordered(b); }
};

template <>
struct Codec<double> {
  static Result<double> read(const Value& v, const Ctx&);
  static Ordered write(double d) { return Ordered(d); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Value& v, const Ctx&);
  static Ordered write(const std::string& s) { return Ordered(s); }
};

// Any JSON value, null included; copied, so duplicate keys inside keep the last.
template <>
struct Codec<Value> {
  static Result<Value> read(const Value& v, const Ctx&) { return v; }
  static Ordered write(const Value& v) { return Ordered(v); }
};

template <std::size_t N, class Tag>
struct Codec<FixedBytes<N, Tag>> {
  static Result<FixedBytes<N, Tag>> read(const Value& v, const Ctx& ctx) {
    auto s = Codec<std::string>::read(v, ctx);
    if (!s) return std::unexpected(s.error());
    auto r = FixedBytes<N, Tag>::from_hex(*s);
    if (!r) return fail(std::string(to_string(r.error())));
    return *r;
  }
  static Ordered write(const FixedBytes<N, Tag>& b) { return Ordered(b.to_hex()); }
};

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && is_word_enum<E>::value>> {
  static Result<E> read(const Value& v, const Ctx&) {
    auto w = read_unit_variant(v);
    if (!w) return std::unexpected(w.error());
    if (auto e = enum_from_word<E>(*w)) return *e;
    std::vector<std::string_view> words;
    for (const auto& p : EnumWords<E>::words) words.push_back(p.second);
    return fail("unknown variant `" + *w + "`, " + expected_variants(words));
  }
  static Ordered write(E e) { return Ordered(std::string(word_of(e))); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v, const Ctx& ctx) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = Codec<T>::read(e, ctx);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
  static Ordered write(const std::vector<T>& xs) {
    Ordered a = Ordered::array();
    for (const auto& x : xs) a.push_back(Codec<T>::write(x));
    return a;
  }
};

// String-keyed map: a key given twice keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Value& v, const Ctx& ctx) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Codec<T>::read(it.value(), ctx);
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(it.key(), std::move(*r));
    }
    return out;
  }
  static Ordered write(const std::map<std::string, T>& m) {
    Ordered o = Ordered::object();
    for (const auto& [k, x] : m) o[k] = Codec<T>::write(x);
    return o;
  }
};

// Nullable element (inside lists): null or absent is none.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v, const Ctx& ctx) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(v, ctx);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
  static Ordered write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Ordered(nullptr); }
};

template <class T>
Result<T> read(const Value& v, const Ctx& ctx = {}) {
  return Codec<T>::read(v, ctx);
}
template <class T>
Ordered write(const T& t) {
  return Codec<T>::write(t);
}

// Parses outside text and reads it as T.
template <class T>
Result<T> from_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Codec<T>::read(doc->root, doc->ctx());
}
template <class T>
std::string to_text(const T& t) {
  return dump(Codec<T>::write(t));
}
template <class T>
std::string to_pretty_text(const T& t) {
  return dump_pretty(Codec<T>::write(t));
}

// ---------------------------------------------------------------- records

// Reads one record: an object by key, or the array form by position.
//   auto r = RecordReader::open(v, ctx, "Pairing", {"guardian_pubkey", "relays", ...});
//   auto key = r->req<PubKey>("guardian_pubkey");
class RecordReader {
 public:
  static Result<RecordReader> open(const Value& v, const Ctx& ctx, std::string_view record_name,
                                   std::initializer_list<std::string_view> fields);
  static Result<RecordReader> open(const Value& v, const Ctx& ctx, std::string_view record_name,
                                   std::vector<std::string_view> fields);

  // The raw value of a declared field; nullptr when absent.
  const Value* find(std::string_view key) const;
  bool present(std::string_view key) const { return find(key) != nullptr; }
  bool present_non_null(std::string_view key) const {
    auto p = find(key);
    return p && !p->is_null();
  }
  const Ctx& ctx() const { return ctx_; }
  bool is_array_form() const { return array_; }

  // Required: absent -> "missing field `x`"; null is a type error (except for
  // T = Value, where null counts as given).
  template <class T>
  Result<T> req(std::string_view key) const {
    const Value* p = find(key);
    if (!p) return missing(key);
    return Codec<T>::read(*p, ctx_);
  }
  // Optional: absent and null both give none.
  template <class T>
  Result<std::optional<T>> opt(std::string_view key) const {
    const Value* p = find(key);
    if (!p || p->is_null()) return std::optional<T>{};
    auto r = Codec<T>::read(*p, ctx_);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
  // Defaulted: absent gives the default; null is a type error.
  template <class T>
  Result<T> def(std::string_view key, T fallback) const {
    const Value* p = find(key);
    if (!p) return fallback;
    return Codec<T>::read(*p, ctx_);
  }

 private:
  std::unexpected<Error> missing(std::string_view key) const;

  const Value* value_ = nullptr;
  Ctx ctx_;
  std::string name_;
  std::vector<std::string_view> fields_;
  bool array_ = false;
};

// Builds a record's output in declaration order.
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& field(std::string_view key, const T& v) {
    obj_[std::string(key)] = Codec<T>::write(v);
    return *this;
  }
  ObjectWriter& raw(std::string_view key, Ordered v) {
    obj_[std::string(key)] = std::move(v);
    return *this;
  }
  // Left out when absent.
  template <class T>
  ObjectWriter& opt(std::string_view key, const std::optional<T>& v) {
    if (v) obj_[std::string(key)] = Codec<T>::write(*v);
    return *this;
  }
  // Written as null when absent.
  template <class T>
  ObjectWriter& nullable(std::string_view key, const std::optional<T>& v) {
    obj_[std::string(key)] = v ? Codec<T>::write(*v) : Ordered(nullptr);
    return *this;
  }
  Ordered take() { return std::move(obj_); }

 private:
  Ordered obj_ = Ordered::object();
};

// Writes a record's compact text straight into a string, without a tree:
// the bytes dump() gives for the tree ObjectWriter builds from the same
// calls, ill-formed UTF-8 written as U+FFFD alike. For records written on
// every pass of the daemon; such a record keeps one field list for both
// writers in a member template `void write_fields(W& w) const`, and nested
// records that have one are written the same way. Values of any other type
// go through their codec's tree.
class TextWriter {
 public:
  // Appends the object's "{"; close() appends its "}".
  explicit TextWriter(std::string& out) : out_(out) { out_ += '{'; }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  template <class T>
  TextWriter& field(std::string_view key, const T& v) {
    put_key(key);
    put(v);
    return *this;
  }
  template <class T>
  TextWriter& opt(std::string_view key, const std::optional<T>& v) {
    if (v) field(key, *v);
    return *this;
  }
  template <class T>
  TextWriter& nullable(std::string_view key, const std::optional<T>& v) {
    put_key(key);
    if (v) put(*v);
    else out_ += "null";
    return *this;
  }
  void close() { out_ += '}'; }
  // False once a string that was not valid UTF-8 went out as U+FFFD.
  bool all_utf8() const { return utf8_; }

 private:
  void put_key(std::string_view key);
  void put_string(std::string_view s);
  void put_signed(std::int64_t n);
  void put_unsigned(std::uint64_t n);
  void put_tree(const Ordered& v);

  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      put_signed(v);
    } else if constexpr (std::is_integral_v<T>) {
      put_unsigned(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      put_string(std::string_view(v));
    } else if constexpr (std::is_enum_v<T> && is_word_enum<T>::value) {
      put_string(word_of(v));
    } else if constexpr (requires(const T& t, TextWriter& w) { t.write_fields(w); }) {
      TextWriter inner(out_);
      v.write_fields(inner);
      inner.close();
      utf8_ = utf8_ && inner.utf8_;
    } else if constexpr (is_vector<T>::value) {
      out_ += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_ += ',';
        first = false;
        put(e);
      }
      out_ += ']';
    } else if constexpr (is_optional<T>::value) {
      if (v) put(*v);
      else out_ += "null";
    } else if constexpr (is_string_map<T>::value) {
      // Keys that are not UTF-8 may meet once mended, as dump merges them.
      for (const auto& [k, x] : v)
        if (!valid_utf8(k)) return put_tree(Codec<T>::write(v));
      TextWriter inner(out_);
      for (const auto& [k, x] : v) inner.field(k, x);
      inner.close();
      utf8_ = utf8_ && inner.utf8_;
    } else {
      put_tree(Codec<T>::write(v));
    }
  }
  static bool valid_utf8(std::string_view s);
  template <class T> struct is_vector : std::false_type {};
  template <class T> struct is_vector<std::vector<T>> : std::true_type {};
  template <class T> struct is_optional : std::false_type {};
  template <class T> struct is_optional<std::optional<T>> : std::true_type {};
  template <class T> struct is_string_map : std::false_type {};
  template <class T> struct is_string_map<std::map<std::string, T>> : std::true_type {};

  std::string& out_;
  bool first_ = true;
  bool utf8_ = true;
};

// The record's tree through its write_fields.
template <class T>
Ordered tree_of(const T& t) {
  ObjectWriter w;
  t.write_fields(w);
  return w.take();
}

// The record's compact text through TextWriter; the same as to_text(t).
template <class T>
std::string to_text_direct(const T& t, bool* all_utf8 = nullptr) {
  std::string out;
  TextWriter w(out);
  t.write_fields(w);
  w.close();
  if (all_utf8) *all_utf8 = w.all_utf8();
  return out;
}

// Converts a record's output into a generic value (keys then sort by byte).
Value to_generic(const Ordered& v);

}  // namespace tavrin::primitives::json
