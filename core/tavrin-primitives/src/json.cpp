/*
 * Parses JSON text into a Value tree, writes trees back out as text, and supplies the error
 * wording and typed readers used to decode records from those trees. parse feeds the library's
 * event parser into TreeBuilder, which builds the tree and records in a shared Dups table every
 * key that repeated inside an object, keyed by that object's storage address. RecordReader later
 * consults that table through its Ctx. Writers first try the library's dump and fall back to a
 * copy with ill-formed text replaced, and TextWriter tracks whether anything it wrote had to be
 * replaced.
 */
#include "tavrin/primitives/json.hpp"

#include <string.h>

#include <charconv>


#include "tavrin/primitives/json_quote.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives::json {

// Notes are keyed by the address of the object's storage, not by its contents, so a copy of a
// parsed object has no notes and this returns false for it.
bool Dups::has(const Value& object, std::string_view key) const {
  if (!object.is_object()) return false;
  auto it = table_.find(&object.get_ref<const Value::object_t&>());
  if (it == table_.end()) return false;
  return it->second.find(key) != it->second.end();
}

// operator[] creates the object's entry the first time one of its keys repeats.
void Dups::add(const Value::object_t* object, std::string_view key) { table_[object].emplace(key); }

// Removes the notes of v and of every object nested in it, recursing through arrays as well; an
// empty table returns at once, so the walk costs nothing when no key repeated.
void Dups::forget(const Value& v) {
  if (table_.empty() || !v.is_structured()) return;
  if (v.is_object()) table_.erase(&v.get_ref<const Value::object_t&>());
  for (const auto& e : v) forget(e);
}

namespace {

// Only a leading bracketed tag followed by "] " is removed; a message without one is returned
// unchanged.
std::string strip_exception_prefix(std::string msg) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

}  // namespace

namespace {

// Builds the tree of one text in a single pass: nesting is counted on the
// way in, and a key repeated within an object is noted against that object
// before the earlier value is dropped (with the notes of any objects inside
// it, whose storage may be reused by objects built later).
class TreeBuilder {
 public:
  explicit TreeBuilder(Dups& dups) : dups_(dups) {}

  Value root;
  // Set from the reader's exception or from the depth limit when a callback stops parsing; it
  // stays empty when parsing is stopped without a message.
  std::string error;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t f, const Value::string_t&) { return put(Value(f)); }
  bool string(Value::string_t& s) { return put(Value(std::move(s))); }
  // Returning false stops sax_parse without setting error, so parse then reports the bare "parse
  // error".
  bool binary(Value::binary_t&) { return false; }  // not produced by the JSON reader

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // try_emplace keeps the first occurrence's node. On a repeat, the key is noted against this
  // object, the notes of objects inside the earlier value are dropped, and the value is reset to
  // null so the later value replaces it. Example: {"a":{"b":1,"b":2},"a":3} notes "b" on the inner
  // object; the second "a" notes "a" on the outer object and drops the inner object's notes.
  bool key(Value::string_t& k) {
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    auto [it, inserted] = object.try_emplace(std::move(k));
    if (!inserted) {
      dups_.add(&object, it->first);
      dups_.forget(it->second);
      it->second = nullptr;
    }
    // The next scalar or container event writes into this slot, which relies on every object
    // member's key arriving before its value.
    slot_ = &it->second;
    return true;
  }

  // what() still carries the library's bracketed tag here; parse strips it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  // Returns where v ended up so that open can push it as the new innermost container. A pointer to
  // an array's last element is only used while that child stays open; its siblings are pushed
  // after it closes, so growth of the parent array never reaches a pointer still on the stack.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  // A container is refused once kMaxDepth - 1 are already open, so nesting reaches at most
  // kMaxDepth - 1 containers; plain_problem matches this message.
  bool open(Value v) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth - 1)) {
      error = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }
  // Only a pop is needed: the finished container already sits in its parent or in root.
  bool close() {
    stack_.pop_back();
    return true;
  }

  Dups& dups_;
  // The containers now open, from outermost to innermost.
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
};

}  // namespace

// UTF-8 is checked first, so the reader never sees ill-formed text. strict=true makes anything
// after the first value an error, and comments are rejected. The Dups table is shared with the
// Document so the duplicate notes outlive this call.
Result<Document> parse(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("invalid UTF-8 in JSON text");
  auto dups = std::make_shared<Dups>();
  TreeBuilder builder(*dups);
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  // An empty error means a callback stopped the parse without a message, as binary does.
  if (!ok) return fail(strip_exception_prefix(builder.error.empty() ? "parse error" : builder.error));
  return Document{std::move(builder.root), std::move(dups)};
}

// The duplicate notes are discarded, so readers given only this Value cannot report duplicate
// fields.
Result<Value> parse_value(std::string_view text) {
  auto d = parse(text);
  if (!d) return std::unexpected(d.error());
  return std::move(d->root);
}

namespace {

// A copy with every ill-formed piece of text, in keys and in strings,
// replaced by U+FFFD. Two keys that become equal keep the later value.
template <class J>
J lossy_copy(const J& v) {
  // Strings that are already well-formed are copied as they stand.
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
    return text::is_valid_utf8(s) ? v : J(text::from_utf8_lossy(s));
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(lossy_copy(e));
    return out;
  }
  if (v.is_object()) {
    J out = J::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[text::from_utf8_lossy(it.key())] = lossy_copy(it.value());
    return out;
  }
  return v;
}

// Writing never fails: the values come from machine text as well (login
// names, file names), which is bytes and need not be UTF-8. Well-formed
// text is written unchanged.
template <class J>
std::string dump_text(const J& v, int indent) {
  // The library's dump throws type_error on a string that is not valid UTF-8; the lossy copy holds
  // only valid text, so the second dump succeeds.
  try {
    return v.dump(indent);
  } catch (const nlohmann::json::type_error&) {
    return lossy_copy(v).dump(indent);
  }
}

}  // namespace

// An indent of -1 gives compact output; 2 gives pretty output with two-space indentation.
std::string dump(const Ordered& v) { return dump_text(v, -1); }
std::string dump(const Value& v) { return dump_text(v, -1); }
std::string dump_pretty(const Ordered& v) { return dump_text(v, 2); }
std::string dump_pretty(const Value& v) { return dump_text(v, 2); }

// Overwrites each string's bytes with zeros in place, keeping its length; explicit_bzero keeps the
// compiler from dropping the stores. Iterating an object visits only its values, so keys are left
// as they are, as are numbers and booleans.
void wipe_strings(Value& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    explicit_bzero(s.data(), s.size());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe_strings(e);
  }
}

// Produces the wording used in error messages: a boolean reads "boolean `true`", a string is
// quoted by debug_quote, and arrays and objects are named only by kind.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float: {
      Value copy = v;
      return "floating point `" + copy.dump() + "`";
    }
    case Value::value_t::string: return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

// Example: the string "x" with expected "a boolean" gives "invalid type: string \"x\", expected a
// boolean".
Error invalid_type(const Value& v, std::string_view expected) {
  return Error{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}
Error invalid_value(const Value& v, std::string_view expected) {
  return Error{"invalid value: " + describe(v) + ", expected " + std::string(expected)};
}

// Example: {"a","b","c"} gives "expected one of `a`, `b`, `c`"; exactly two words are joined by
// "or".
std::string expected_variants(const std::vector<std::string_view>& words) {
  if (words.empty()) return "there are no variants";
  if (words.size() == 1) return "expected `" + std::string(words[0]) + "`";
  if (words.size() == 2) return "expected `" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}
std::string expected_variants(std::initializer_list<std::string_view> words) {
  return expected_variants(std::vector<std::string_view>(words));
}

// Accepts a bare string, or a one-member object whose value is null, and returns the name. A
// one-member object with any other value, such as {"x":5}, gives "invalid type: integer `5`,
// expected unit variant".
Result<std::string> read_unit_variant(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  if (v.is_object() && v.size() == 1) {
    return fail("invalid type: " + describe(v.begin().value()) + ", expected unit variant");
  }
  return std::unexpected(invalid_type(v, "a unit variant"));
}

// Nonnegative integers arrive as number_unsigned. Example: with max 255, the value 300 gives
// "invalid value: integer `300`, expected " followed by name. Floats, strings and every other kind
// are type errors.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > max) return std::unexpected(invalid_value(v, name));
    return x;
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(v, name));  // negative or -0
  return std::unexpected(invalid_type(v, name));
}

// A nonnegative integer arrives unsigned and is checked only against max; a negative one arrives
// signed and is checked against both bounds. Example: with -128..127, both -200 and 200 fail as
// invalid values.
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
    return static_cast<std::int64_t>(x);
  }
  if (v.is_number_integer()) {
    auto x = v.get<std::int64_t>();
    if (x < min || x > max) return std::unexpected(invalid_value(v, name));
    return x;
  }
  return std::unexpected(invalid_type(v, name));
}

Result<bool> Codec<bool>::read(const Value& v, const Ctx&) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<double> Codec<double>::read(const Value& v, const Ctx&) {
  // Any number converts, integers included.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::string> Codec<std::string>::read(const Value& v, const Ctx&) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<RecordReader> RecordReader::open(const Value& v, const Ctx& ctx, std::string_view record_name,
                                        std::initializer_list<std::string_view> fields) {
  return open(v, ctx, record_name, std::vector<std::string_view>(fields));
}

// In object form, only the listed fields are checked against the duplicate notes, and only when
// the context carries them. In array form, values bind to fields by position. More values than
// fields fails here; fewer values is allowed and surfaces later through missing.
Result<RecordReader> RecordReader::open(const Value& v, const Ctx& ctx, std::string_view record_name,
                                        std::vector<std::string_view> fields) {
  RecordReader r;
  r.value_ = &v;
  r.ctx_ = ctx;
  r.name_ = std::string(record_name);
  r.fields_ = std::move(fields);
  if (v.is_object()) {
    if (ctx.dups) {
      for (auto f : r.fields_)
        if (ctx.dups->has(v, f)) return fail("duplicate field `" + std::string(f) + "`");
    }
    return r;
  }
  if (v.is_array()) {
    r.array_ = true;
    if (v.size() > r.fields_.size())
      return fail("invalid length " + std::to_string(v.size()) + ", expected struct " + r.name_ + " with " +
                  std::to_string(r.fields_.size()) + " elements");
    return r;
  }
  return std::unexpected(invalid_type(v, "struct " + r.name_));
}

// In array form the field name is mapped to its position. A field past the end of the array, or a
// name not in the list, yields null.
const Value* RecordReader::find(std::string_view key) const {
  if (!array_) {
    auto it = value_->find(key);
    if (it == value_->end()) return nullptr;
    return &*it;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == key) {
      if (i < value_->size()) return &(*value_)[i];
      return nullptr;
    }
  }
  return nullptr;
}

// In array form a missing field means the array was too short, so the length error is given
// instead of the field name.
std::unexpected<Error> RecordReader::missing(std::string_view key) const {
  if (array_) {
    return fail("invalid length " + std::to_string(value_->size()) + ", expected struct " + name_ + " with " +
                std::to_string(fields_.size()) + " elements");
  }
  return fail("missing field `" + std::string(key) + "`");
}

Value to_generic(const Ordered& v) { return Value(v); }

// ---------------------------------------------------------------- text writer

bool all_strings_utf8(const Ordered& v) {
  // Checks every string value and every object key, at any depth.
  if (v.is_string()) return text::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!text::is_valid_utf8(it.key()) || !all_strings_utf8(it.value())) return false;
    return true;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (!all_strings_utf8(e)) return false;
  }
  return true;
}

bool TextWriter::valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

// first_ decides whether a comma goes before the key and is cleared after the first key is
// written.
void TextWriter::put_key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  put_string(key);
  out_ += ':';
}

// Ill-formed text is written with U+FFFD substitutions and clears utf8_, which lets the caller
// learn afterwards that the output differs from its input.
void TextWriter::put_string(std::string_view s) {
  if (text::is_valid_utf8(s)) {
    append_quoted(out_, s);
  } else {
    utf8_ = false;
    append_quoted(out_, text::from_utf8_lossy(s));
  }
}

void TextWriter::put_signed(std::int64_t n) {
  // 24 bytes holds the longest int64, which is 20 characters with its sign, so to_chars cannot run
  // out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void TextWriter::put_unsigned(std::uint64_t n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// dump substitutes ill-formed text without saying so, so the check is made first to keep utf8_
// accurate.
void TextWriter::put_tree(const Ordered& v) {
  if (!all_strings_utf8(v)) utf8_ = false;
  out_ += dump(v);
}

}  // namespace tavrin::primitives::json
