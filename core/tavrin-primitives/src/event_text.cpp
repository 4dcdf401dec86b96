// The strict reader of one event's text without a tree.
//
// A seal or rumor text comes out of a gift wrap that anyone may address to
// the device, so its reading must cost little more than its decryption,
// whatever its shape. simdjson checks the whole text (UTF-8, syntax, nesting)
// in one pass over flat buffers and takes each string whole; the seven
// fields are then read from its document by the rules of the record layer.
// The few texts on which the two libraries could judge differently are
// handed to the record layer itself (see `Verdict::Undecided`), so both
// readers accept exactly the same texts, with the same values.
#include <string.h>

#include <algorithm>
#include <cstring>

#include <simdjson.h>

#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives {

namespace {

namespace dom = simdjson::dom;

// Longer texts (none come out of a gift wrap) go to the record layer: the
// parser's buffers, kept per thread, stay at their size for 64 KiB.
constexpr std::size_t kLongestText = 64 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

enum class Verdict { Accepted, Refused, Undecided };

// One parser per thread, sized once; `text` holds a copy of the text with the
// padding simdjson reads past its end. Both are wiped after every read: the
// texts name the guardian and carry the guardian's messages.
struct Scratch {
  dom::parser parser;
  std::string text;
  bool ready = false;

  bool prepare() {
    if (!ready) {
      if (parser.allocate(kLongestText, static_cast<std::size_t>(json::kMaxDepth - 1)) != simdjson::SUCCESS ||
          parser.doc.allocate(kLongestText) != simdjson::SUCCESS)
        return false;
      text.reserve(kLongestText + simdjson::SIMDJSON_PADDING);
      ready = true;
    }
    return true;
  }
  void wipe(std::size_t len) {
    explicit_bzero(text.data(), text.size());
    // The document's string buffer holds every string of the text unescaped;
    // simdjson bounds its use by 5/3 of the text's length.
    const std::size_t used = std::min(5 * len / 3 + simdjson::SIMDJSON_PADDING + 64,
                                      5 * parser.doc.capacity() / 3 + simdjson::SIMDJSON_PADDING);
    if (parser.doc.string_buf) explicit_bzero(parser.doc.string_buf.get(), used);
  }
};

thread_local Scratch scratch;

constexpr std::string_view kFields[7] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
enum Field { kId, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig };

struct FieldReader {
  bool signed_event;
  // "-0" reads as the integer 0 in simdjson but is a negative integer, and
  // so no u64, in the record layer; a 0 in a text holding "-0" is left to it.
  bool text_has_minus_zero;
  Rumor out;
  bool undecided = false;

  template <class T>
  bool hex(dom::element e, T& into) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return false;
    auto r = T::from_hex(s);
    if (!r) return false;
    into = *r;
    return true;
  }
  // "id" and "sig": required in a signed event, null or absent allowed in a
  // rumor.
  template <class T>
  bool optional_hex(dom::element e, std::optional<T>& into) {
    if (!signed_event && e.is_null()) {
      into.reset();
      return true;
    }
    T v;
    if (!hex(e, v)) return false;
    into = v;
    return true;
  }
  bool unsigned_int(dom::element e, std::uint64_t max, std::uint64_t& into) {
    std::uint64_t v = 0;
    if (e.type() == dom::element_type::UINT64) {
      v = e.get_uint64().value_unsafe();
    } else if (e.type() == dom::element_type::INT64) {
      const std::int64_t i = e.get_int64().value_unsafe();
      if (i < 0) return false;
      if (i == 0 && text_has_minus_zero) undecided = true;
      v = static_cast<std::uint64_t>(i);
    } else {
      return false;
    }
    if (v > max) return false;
    into = v;
    return true;
  }
  bool tags(dom::element e) {
    dom::array outer;
    if (e.get_array().get(outer) != simdjson::SUCCESS) return false;
    out.tags.clear();
    for (dom::element t : outer) {
      dom::array inner;
      if (t.get_array().get(inner) != simdjson::SUCCESS) return false;
      Tag tag;
      for (dom::element s : inner) {
        std::string_view v;
        if (s.get_string().get(v) != simdjson::SUCCESS) return false;
        tag.emplace_back(v);
      }
      out.tags.push_back(std::move(tag));
    }
    return true;
  }
  bool field(Field f, dom::element e) {
    switch (f) {
      case kId: return optional_hex(e, out.id);
      case kPubkey: return hex(e, out.pubkey);
      case kCreatedAt: return unsigned_int(e, UINT64_MAX, out.created_at);
      case kKind: {
        std::uint64_t k = 0;
        if (!unsigned_int(e, UINT16_MAX, k)) return false;
        out.kind = static_cast<std::uint16_t>(k);
        return true;
      }
      case kTags: return tags(e);
      case kContent: {
        std::string_view s;
        if (e.get_string().get(s) != simdjson::SUCCESS) return false;
        out.content.assign(s);
        return true;
      }
      case kSig: return optional_hex(e, out.sig);
    }
    return false;
  }

  // The object form: the seven keys at most once each, any others skipped.
  bool object(dom::object o) {
    unsigned seen = 0;
    for (dom::key_value_pair kv : o) {
      int f = -1;
      for (int i = 0; i < 7; ++i)
        if (kv.key == kFields[i]) f = i;
      if (f < 0) continue;
      if (seen & (1u << f)) return false;  // duplicate field
      seen |= 1u << f;
      if (!field(static_cast<Field>(f), kv.value)) return false;
    }
    const unsigned optional = signed_event ? 0u : (1u << kId) | (1u << kSig);
    return (seen | optional) == 0x7fu;
  }
  // The array form: exactly the seven values in declaration order.
  bool array(dom::array a) {
    int i = 0;
    for (dom::element e : a) {
      if (i == 7 || !field(static_cast<Field>(i), e)) return false;
      ++i;
    }
    return i == 7;
  }
};

Verdict read_fast(std::string_view text, bool signed_event, Rumor& out) {
  if (text.size() > kLongestText || !scratch.prepare()) return Verdict::Undecided;
  // The record layer's reader skips one byte order mark at the start.
  std::string_view body = text.starts_with(kBom) ? text.substr(kBom.size()) : text;
  // It also ends the text at a NUL byte, after checking the rest for UTF-8:
  // a NUL within a string leaves that string unterminated, one after the
  // value leaves the value whole.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    if (!text::is_valid_utf8(body.substr(nul))) return Verdict::Refused;
    body = body.substr(0, nul);
  }
  scratch.text.assign(body);
  const std::size_t len = scratch.text.size();
  scratch.text.append(simdjson::SIMDJSON_PADDING, '\0');
  struct Wipe {
    std::size_t len;
    ~Wipe() { scratch.wipe(len); }
  } wipe{len};

  dom::element root;
  const auto err = scratch.parser.parse(scratch.text.data(), len, /*realloc_if_needed=*/false).get(root);
  if (err == simdjson::NUMBER_ERROR) {
    // Integers beyond 64 bits are floating point numbers to the record
    // layer, and valid where nothing reads them.
    return Verdict::Undecided;
  }
  if (err == simdjson::MEMALLOC || err == simdjson::CAPACITY) return Verdict::Undecided;
  if (err != simdjson::SUCCESS) return Verdict::Refused;

  FieldReader r{signed_event, body.find("-0") != std::string_view::npos, {}};
  bool ok = false;
  if (root.type() == dom::element_type::OBJECT) ok = r.object(root.get_object().value_unsafe());
  else if (root.type() == dom::element_type::ARRAY) ok = r.array(root.get_array().value_unsafe());
  if (r.undecided) return Verdict::Undecided;
  if (!ok) return Verdict::Refused;
  out = std::move(r.out);
  return Verdict::Accepted;
}

}  // namespace

json::Result<Rumor> read_event_text(std::string_view text, bool signed_event) {
  Rumor out;
  switch (read_fast(text, signed_event, out)) {
    case Verdict::Accepted: return out;
    case Verdict::Refused: return json::fail(std::string(signed_event ? "not a NostrEvent text" : "not a Rumor text"));
    case Verdict::Undecided: break;
  }
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  struct TreeWiper {
    json::Value& v;
    ~TreeWiper() { json::wipe_strings(v); }
  } tree_wiper{doc->root};
  return read_event_fields(doc->root, doc->ctx(), signed_event ? "NostrEvent" : "Rumor", signed_event);
}

}  // namespace tavrin::primitives
