/*
 * Reads and writes events and rumors as JSON. canonical_event_string builds the compact array
 * [0,pubkey,created_at,kind,tags,content] into a string. write_canonical_event_string streams the
 * same bytes through PieceSink to a callback. to_text, to_value and write_json render the full
 * object with id and sig. Input goes through read_event_fields: a Rumor calls it with id and sig
 * optional, and a NostrEvent with both required, then converts the result with into_signed_event.
 * Both text writers escape through append_quoted, so the canonical and full forms quote strings
 * alike.
 */
#include "tavrin/primitives/event.hpp"

#include <cstring>
#include <functional>

#include "tavrin/primitives/json_quote.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives {

namespace {

using json::append_quoted;

// Writes the tags as a JSON array of string arrays with no spaces; an empty Tags gives [] and an
// empty tag gives []. It is a template so the same bytes can go to a std::string or a PieceSink.
template <class Out>
void append_tags(Out& out, const Tags& tags) {
  out.push_back('[');
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out.push_back(',');
      append_quoted(out, tags[i][j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

// Accepts only an array of arrays of strings. The first element of the wrong type fails with
// invalid_type, naming what was expected. Empty tag lists and empty tags are accepted.
json::Result<Tags> read_tags(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  Tags tags;
  tags.reserve(v.size());
  for (const auto& t : v) {
    if (!t.is_array()) return std::unexpected(json::invalid_type(t, "a sequence"));
    Tag tag;
    tag.reserve(t.size());
    for (const auto& e : t) {
      if (!e.is_string()) return std::unexpected(json::invalid_type(e, "a string"));
      tag.push_back(e.get<std::string>());
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace

// Compares only a tag's first two elements; tags shorter than two are skipped, and any further
// elements are ignored.
bool NostrEvent::has_tag(std::string_view name, std::string_view value) const {
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name && t[1] == value) return true;
  return false;
}

// Returns the second element of the first tag named `name`. The view points into this event's
// tags, so it is valid only while the event lives and its tags are unchanged.
std::optional<std::string_view> NostrEvent::tag_value(std::string_view name) const {
  for (const auto& t : tags)
    if (t.size() >= 2 && t[0] == name) return std::string_view(t[1]);
  return std::nullopt;
}

namespace {

template <class Out>
void append_canonical(Out& out, const PubKey& pubkey, std::uint64_t created_at, std::uint16_t kind, const Tags& tags,
                      std::string_view content) {
  // Fields come in a fixed order with no whitespace: the pubkey as hex, and created_at and kind in
  // decimal through to_string. For example, created_at 5, kind 1, no tags and content "hi" give
  // [0,"<pubkey hex>",5,1,[],"hi"].
  out += "[0,\"";
  out += pubkey.to_hex();
  out += "\",";
  out += std::to_string(created_at);
  out.push_back(',');
  out += std::to_string(kind);
  out.push_back(',');
  append_tags(out, tags);
  out.push_back(',');
  append_quoted(out, content);
  out.push_back(']');
}

// Gathers small pieces into a buffer and hands long runs on whole.
class PieceSink {
 public:
  // Holds the sink by reference, so a PieceSink must not outlive the function object it was given.
  // The destructor's flush hands over whatever is still buffered.
  explicit PieceSink(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  ~PieceSink() { flush(); }
  PieceSink(const PieceSink&) = delete;
  PieceSink& operator=(const PieceSink&) = delete;

  void append(const char* p, std::size_t n) {
    // A piece that would overflow the buffer, or that is half its size or more, first flushes the
    // buffer so bytes reach the sink in order. Large pieces then go through whole, without a copy.
    // With 4000 bytes used, a 200-byte piece flushes the buffer and is then buffered; a 2048-byte
    // piece flushes it and is passed straight on.
    if (used_ + n > sizeof buf_ || n >= sizeof buf_ / 2) flush();
    if (n >= sizeof buf_ / 2) {
      sink_(std::string_view(p, n));
      return;
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void push_back(char c) { append(&c, 1); }
  PieceSink& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }

 private:
  void flush() {
    // The sink is called only when bytes are buffered, so it never receives an empty view.
    if (used_) sink_(std::string_view(buf_, used_));
    used_ = 0;
  }
  const std::function<void(std::string_view)>& sink_;
  char buf_[4096];
  std::size_t used_ = 0;
};

}  // namespace

std::string canonical_event_string(const PubKey& pubkey, std::uint64_t created_at, std::uint16_t kind,
                                   const Tags& tags, std::string_view content) {
  std::string out;
  // The reservation is only an estimate from the content size and the tag count; a wrong guess
  // costs no more than a reallocation.
  out.reserve(96 + content.size() + 16 * tags.size());
  append_canonical(out, pubkey, created_at, kind, tags, content);
  return out;
}

void write_canonical_event_string(const NostrEvent& e, const std::function<void(std::string_view)>& sink) {
  // The PieceSink's destructor at the end of this scope delivers the last buffered bytes, so all
  // output has reached sink when this returns.
  PieceSink out(sink);
  append_canonical(out, e.pubkey, e.created_at, e.kind, e.tags, e.content);
}

std::string NostrEvent::to_text() const {
  std::string out;
  out.reserve(300 + content.size());
  // Keys come in the fixed order id, pubkey, created_at, kind, tags, content, sig. Strings are
  // escaped as in the canonical string. Unlike Rumor::to_text, this does not check UTF-8;
  // append_quoted passes bytes through as they are.
  out += "{\"id\":\"" + id.to_hex() + "\",\"pubkey\":\"" + pubkey.to_hex() + "\",\"created_at\":" +
         std::to_string(created_at) + ",\"kind\":" + std::to_string(kind) + ",\"tags\":";
  append_tags(out, tags);
  out += ",\"content\":";
  append_quoted(out, content);
  out += ",\"sig\":\"" + sig.to_hex() + "\"}";
  return out;
}

// to_value and write_json build the same seven fields, one into json::Value and the other into
// json::Ordered.
json::Value NostrEvent::to_value() const {
  json::Value v = json::Value::object();
  v["id"] = id.to_hex();
  v["pubkey"] = pubkey.to_hex();
  v["created_at"] = created_at;
  v["kind"] = kind;
  json::Value t = json::Value::array();
  for (const auto& tag : tags) t.push_back(tag);
  v["tags"] = std::move(t);
  v["content"] = content;
  v["sig"] = sig.to_hex();
  return v;
}

json::Ordered NostrEvent::write_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id.to_hex();
  o["pubkey"] = pubkey.to_hex();
  o["created_at"] = created_at;
  o["kind"] = kind;
  json::Ordered t = json::Ordered::array();
  for (const auto& tag : tags) t.push_back(tag);
  o["tags"] = std::move(t);
  o["content"] = content;
  o["sig"] = sig.to_hex();
  return o;
}

json::Result<Rumor> read_event_fields(const json::Value& v, const json::Ctx& ctx,
                                            std::string_view record_name, bool signed_event) {
  auto r = json::RecordReader::open(v, ctx, record_name,
                                    {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"});
  if (!r) return std::unexpected(r.error());
  // In array form the record must have exactly seven elements, even for a Rumor whose id and sig
  // are optional, matching the seven names passed to open.
  if (r->is_array_form() && v.size() != 7)
    return json::fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(record_name) +
                      " with 7 elements");
  Rumor f;
  if (signed_event) {
    auto id = r->req<EventId>("id");
    if (!id) return std::unexpected(id.error());
    f.id = *id;
  } else {
    auto id = r->opt<EventId>("id");
    if (!id) return std::unexpected(id.error());
    f.id = *id;
  }
  auto pk = r->req<PubKey>("pubkey");
  if (!pk) return std::unexpected(pk.error());
  auto ca = r->req<std::uint64_t>("created_at");
  if (!ca) return std::unexpected(ca.error());
  auto kind = r->req<std::uint16_t>("kind");
  if (!kind) return std::unexpected(kind.error());
  // Tags are read through read_tags instead of req, and a missing key gets the reader's own
  // "missing field" wording, which plain_problem knows how to reword.
  const json::Value* tv = r->find("tags");
  if (!tv) return json::fail("missing field `tags`");
  auto tags = read_tags(*tv);
  if (!tags) return std::unexpected(tags.error());
  auto content = r->req<std::string>("content");
  if (!content) return std::unexpected(content.error());
  if (signed_event) {
    auto sig = r->req<Sig>("sig");
    if (!sig) return std::unexpected(sig.error());
    f.sig = *sig;
  } else {
    auto sig = r->opt<Sig>("sig");
    if (!sig) return std::unexpected(sig.error());
    f.sig = *sig;
  }
  // Fields are stored only after every read has succeeded, so a failure returns an error and never
  // a partly filled Rumor.
  f.pubkey = *pk;
  f.created_at = *ca;
  f.kind = *kind;
  f.tags = std::move(*tags);
  f.content = std::move(*content);
  return f;
}

// Gives nullopt unless both id and sig are present. It is rvalue-qualified because tags and
// content are moved out, so the Rumor must not be used afterwards.
std::optional<NostrEvent> Rumor::into_signed_event() && {
  if (!id || !sig) return std::nullopt;
  NostrEvent e;
  e.id = *id;
  e.pubkey = pubkey;
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  e.sig = *sig;
  return e;
}

json::Ordered Rumor::write_json() const {
  json::ObjectWriter w;
  w.opt("id", id);
  w.field("pubkey", pubkey);
  w.field("created_at", created_at);
  w.field("kind", kind);
  json::Ordered t = json::Ordered::array();
  for (const auto& tag : tags) t.push_back(tag);
  // Tags go in as a prebuilt array, while id and sig go through the writer's opt call for optional
  // fields.
  w.raw("tags", std::move(t));
  w.field("content", content);
  w.opt("sig", sig);
  return w.take();
}

std::optional<std::string> Rumor::to_text() const {
  // A rumor whose content or any tag element is not valid UTF-8 yields nullopt instead of text.
  if (!event_text_is_utf8(tags, content)) return std::nullopt;
  return json::dump(write_json());
}

json::Result<Rumor> Rumor::read_json(const json::Value& v, const json::Ctx& ctx) {
  return read_event_fields(v, ctx, "Rumor", /*signed_event=*/false);
}

json::Result<Rumor> Rumor::from_text(std::string_view text) { return json::from_text<Rumor>(text); }

json::Result<NostrEvent> NostrEvent::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto f = read_event_fields(v, ctx, "NostrEvent", /*signed_event=*/true);
  if (!f) return std::unexpected(f.error());
  return *std::move(*f).into_signed_event();  // both present: the reader required them
}

json::Result<NostrEvent> NostrEvent::from_text(std::string_view text) { return json::from_text<NostrEvent>(text); }

json::Result<Rumor> Rumor::read_text(std::string_view text) { return read_event_text(text, /*signed_event=*/false); }

json::Result<NostrEvent> NostrEvent::read_text(std::string_view text) {
  auto f = read_event_text(text, /*signed_event=*/true);
  if (!f) return std::unexpected(f.error());
  return *std::move(*f).into_signed_event();  // both present: the reader required them
}

json::Result<NostrEvent> NostrEvent::from_value(const json::Value& v) { return read_json(v, json::Ctx{}); }

// Checks the content first, then every element of every tag, and stops at the first ill-formed
// one; empty tags pass.
bool event_text_is_utf8(const Tags& tags, std::string_view content) {
  if (!text::is_valid_utf8(content)) return false;
  for (const auto& t : tags)
    for (const auto& e : t)
      if (!text::is_valid_utf8(e)) return false;
  return true;
}

namespace kinds {
// Builds a fresh two-element tag on each call, so callers may modify or move it freely.
Tag marker_tag() { return {"t", "tavrin-device"}; }
}  // namespace kinds

}  // namespace tavrin::primitives
