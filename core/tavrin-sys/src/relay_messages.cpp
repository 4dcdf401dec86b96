// NIP-01 message texts and the relay URL reader.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/relay_real.hpp"

namespace tavrin::sys::relay::real {

namespace json = primitives::json;

namespace {

// Keys in byte order, each only when present.
json::Ordered filter_object(const Filter& filter) {
  json::Ordered f = json::Ordered::object();
  if (!filter.p_tags.empty()) {
    json::Ordered a = json::Ordered::array();
    for (const auto& p : filter.p_tags) a.push_back(p.to_hex());
    f["#p"] = std::move(a);
  }
  if (!filter.authors.empty()) {
    json::Ordered a = json::Ordered::array();
    for (const auto& p : filter.authors) a.push_back(p.to_hex());
    f["authors"] = std::move(a);
  }
  if (!filter.kinds.empty()) {
    json::Ordered a = json::Ordered::array();
    for (auto k : filter.kinds) a.push_back(static_cast<std::uint64_t>(k));
    f["kinds"] = std::move(a);
  }
  if (filter.limit) f["limit"] = *filter.limit;
  if (filter.since) f["since"] = *filter.since;
  if (filter.until) f["until"] = *filter.until;
  return f;
}

std::string filter_message(std::string_view word, std::string_view sub_id, const Filter& filter) {
  json::Ordered m = json::Ordered::array();
  m.push_back(std::string(word));
  m.push_back(std::string(sub_id));
  m.push_back(filter_object(filter));
  return json::dump(m);
}

}  // namespace

std::string req_message(std::string_view sub_id, const Filter& filter) {
  return filter_message("REQ", sub_id, filter);
}

std::string count_message(std::string_view sub_id, const Filter& filter) {
  return filter_message("COUNT", sub_id, filter);
}

std::string close_message(std::string_view sub_id) {
  json::Ordered m = json::Ordered::array();
  m.push_back("CLOSE");
  m.push_back(std::string(sub_id));
  return json::dump(m);
}

std::string event_message(const NostrEvent& event) {
  json::Value m = json::Value::array();
  m.push_back("EVENT");
  m.push_back(event.to_value());
  return json::dump(m);
}

RelayMessage parse_relay_message(std::string_view text,
                                 const std::function<bool(const primitives::EventId&)>& known,
                                 std::size_t max_marks) {
  const RelayMessage malformed{RelayMessage::Malformed{}};
  auto m = primitives::read_message_text(text, known, max_marks);
  if (!m || m->head.empty() || !m->head[0].string) return malformed;
  const std::string& word = *m->head[0].string;
  const auto& head = m->head;
  if (word == "EVENT") {
    if (head.size() < 3 || !head[1].string || !m->event) return malformed;
    return RelayMessage{RelayMessage::Event{*head[1].string, std::move(*m->event), m->known}};
  }
  if (word == "EOSE") {
    if (head.size() < 2 || !head[1].string) return malformed;
    return RelayMessage{RelayMessage::Eose{*head[1].string}};
  }
  if (word == "OK") {
    if (head.size() < 3 || !head[1].string || !head[2].boolean) return malformed;
    return RelayMessage{RelayMessage::Ok{*head[1].string, *head[2].boolean}};
  }
  return RelayMessage{RelayMessage::Other{}};
}

CountReply read_count_reply(std::string_view text, std::string_view sub_id) {
  const CountReply unrelated{};
  const CountReply refused{CountReply::Kind::Refused};
  const auto m = primitives::read_message_text(text, {}, kSmallFrameMarks);
  if (!m || m->head.size() < 2 || !m->head[0].string || !m->head[1].string) return unrelated;
  const std::string& word = *m->head[0].string;
  const std::string& second = *m->head[1].string;
  if (word == "NOTICE") {
    // A relay that does not know the word, or will not answer, says so
    // without a subscription: naming the word, or in the machine-readable
    // words of a refusal. Nothing else was sent on the connection for it
    // to refuse. Any other notice (a greeting, say) is no answer.
    const std::string said = primitives::text::ascii_lower(second);
    for (const std::string_view prefix :
         {"invalid:", "error:", "unsupported:", "blocked:", "restricted:", "rate-limited:", "auth-required:"})
      if (said.starts_with(prefix)) return refused;
    const auto letter = [&](std::size_t i) { return i < said.size() && primitives::text::is_ascii_alpha(said[i]); };
    for (auto i = said.find("count"); i != std::string::npos; i = said.find("count", i + 1))
      if ((i == 0 || !letter(i - 1)) && !letter(i + 5)) return refused;
    return unrelated;
  }
  if (second != sub_id) return unrelated;
  if (word == "CLOSED") return refused;
  if (word != "COUNT") return unrelated;
  // The marks are few, so the record layer's tree costs little.
  auto doc = json::parse(text);
  if (!doc || doc->root.size() < 3 || !doc->root[2].is_object()) return refused;
  auto r = json::RecordReader::open(doc->root[2], doc->ctx(), "Count", {"count", "approximate"});
  if (!r) return refused;
  auto n = r->req<std::uint64_t>("count");
  auto approximate = r->def<bool>("approximate", false);
  if (!n || !approximate || *approximate) return refused;
  return CountReply{CountReply::Kind::Count, *n};
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the JSON string that opens at t[i] reads as `want`, which is all
// ASCII; `i` is left past its closing quote when it does. Stops at the
// first character that differs: a string that does not read at all (cut
// short, a control character, a bad escape) is no `want` either.
bool string_is(std::string_view t, std::size_t& i, std::string_view want) {
  std::size_t k = 0;
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    const auto c = static_cast<unsigned char>(t[j]);
    if (c == '"') {
      i = j + 1;
      return k == want.size();
    }
    unsigned got = c;
    if (c < 0x20 || c >= 0x80) return false;
    if (c == '\\') {
      if (++j == t.size()) return false;
      switch (t[j]) {
        case '"': case '\\': case '/': got = static_cast<unsigned char>(t[j]); break;
        case 'b': got = '\b'; break;
        case 'f': got = '\f'; break;
        case 'n': got = '\n'; break;
        case 'r': got = '\r'; break;
        case 't': got = '\t'; break;
        case 'u': {
          if (t.size() - j < 5) return false;
          got = 0;
          for (std::size_t h = 1; h <= 4; ++h) {
            const int v = hex_value(t[j + h]);
            if (v < 0) return false;
            got = got * 16 + static_cast<unsigned>(v);
          }
          j += 4;
          break;
        }
        default: return false;
      }
    }
    if (k == want.size() || got != static_cast<unsigned char>(want[k])) return false;
    ++k;
  }
  return false;
}

}  // namespace

bool may_be(std::string_view t, std::string_view word, std::string_view second) {
  // As the record layer reads it: one byte order mark skipped at the start.
  std::size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  i = skip_blanks(t, i);
  if (i == t.size() || t[i] != '[') return true;
  i = skip_blanks(t, i + 1);
  if (i == t.size() || t[i] != '"') return true;
  if (!string_is(t, i, word)) return false;
  i = skip_blanks(t, i);
  if (i == t.size() || t[i] != ',') return true;
  i = skip_blanks(t, i + 1);
  if (i == t.size() || t[i] != '"') return true;
  return string_is(t, i, second);
}

std::size_t event_bytes(const NostrEvent& event) {
  // A short string lives inside its object; a longer one on the heap.
  const auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  std::size_t n = sizeof(NostrEvent) + heap(event.content) + event.tags.capacity() * sizeof(primitives::Tag);
  for (const auto& tag : event.tags) {
    n += tag.capacity() * sizeof(std::string);
    for (const auto& s : tag) n += heap(s);
  }
  return n;
}

AnswerReader::AnswerReader(const Filter& filter, const std::function<bool(const primitives::EventId&)>& known,
                           std::size_t max_marks, const Stream* stream,
                           const std::function<bool(const primitives::EventId&)>* passed, IdleAllowance* idle)
    : filter_(filter),
      known_(known),
      stream_(stream && *stream ? stream : nullptr),
      passed_(passed && *passed ? passed : nullptr),
      max_marks_(max_marks),
      idle_(idle) {}

bool AnswerReader::fail(std::size_t weight) {
  failures_ += weight;
  if (failures_ < kForgedRun) return true;
  forging_ = true;
  return false;
}

bool AnswerReader::idle(std::size_t amount) {
  if (idle_.charge(amount)) return true;
  if (!idle_.full()) {
    idle_spent_ = true;
    return false;
  }
  // Junk, as frames refused unread are: nothing in it to pass by.
  ++refused_;
  forging_ = true;
  return false;
}

Page::RefusedFrame refused_name(std::string_view t) {
  std::optional<primitives::EventId> id;
  std::optional<std::uint64_t> created_at;
  // Depth 1 is the frame's array, depth 2 the members of an object in it.
  std::size_t depth = 0;
  bool in_event = false;    // inside an object at depth 2
  bool want_key = false;    // the next string there is a key
  bool want_value = false;  // after that key's colon
  std::string_view key;
  const char* const begin = t.data();
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n && !(id && created_at); ++i) {
    const char c = t[i];
    if (c == '"') {
      // The string ends at the next quote that no backslash escapes.
      std::size_t j = i + 1;
      bool escaped = false;
      for (;;) {
        const auto* q = static_cast<const char*>(std::memchr(begin + j, '"', n - j));
        if (!q) {
          j = n;
          break;
        }
        const auto* b = static_cast<const char*>(std::memchr(begin + j, '\\', static_cast<std::size_t>(q - begin) - j));
        if (!b) {
          j = static_cast<std::size_t>(q - begin);
          break;
        }
        escaped = true;
        j = std::min(n, static_cast<std::size_t>(b - begin) + 2);
      }
      if (j >= n) break;
      const std::string_view str = t.substr(i + 1, j - i - 1);
      i = j;
      if (depth == 2 && in_event) {
        if (want_key) {
          key = escaped ? std::string_view{} : str;
          want_key = false;
        } else if (want_value) {
          want_value = false;
          if (key == "id" && str.size() == 64)
            if (auto named = primitives::EventId::from_hex(str)) id = *named;
        }
      }
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        want_value = false;
        ++depth;
        if (depth == 2 && c == '{') {
          in_event = true;
          want_key = true;
        }
        break;
      case ']':
      case '}':
        if (depth == 2) in_event = false;
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 2 && in_event) {
          want_key = true;
          want_value = false;
        }
        break;
      case ':':
        if (depth == 2 && in_event) want_value = true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        if (depth == 2 && in_event && want_value && key == "created_at" && c >= '0' && c <= '9') {
          std::size_t j = i;
          while (j < n && t[j] >= '0' && t[j] <= '9') ++j;
          std::uint64_t v = 0;
          auto [p, ec] = std::from_chars(begin + i, begin + j, v);
          if (ec == std::errc{} && p == begin + j) created_at = v;
          i = j - 1;
        }
        want_value = false;
    }
  }
  Page::RefusedFrame out;
  out.created_at = created_at;
  if (id)
    out.id = *id;
  else
    out.id.bytes = crypto::sha256(t);
  return out;
}

bool AnswerReader::for_nothing(std::size_t frame_bytes) {
  return idle(IdleFrames::cost(frame_bytes) + std::exchange(excess_, 0));
}

bool AnswerReader::take(std::string_view frame, std::size_t excess) {
  excess_ = excess;
  const bool go_on = read(frame);
  // A frame that gave the answer something pays for its excess alone.
  const std::size_t left = std::exchange(excess_, 0);
  if (left == 0) return go_on;
  if (!go_on) {
    idle_.charge(left);
    return false;
  }
  return idle(left);
}

bool AnswerReader::read(std::string_view frame) {
  // A notice, or another subscription's event, says so in its first bytes:
  // the rest is not read, least of all a megabyte of text nothing uses.
  if (!may_be(frame, "EVENT", kSubId) && !may_be(frame, "EOSE", kSubId)) return for_nothing(frame.size());
  auto msg = parse_relay_message(frame, known_, max_marks_);
  if (msg.is<RelayMessage::Malformed>()) {
    ++refused_;
    auto name = refused_name(frame);
    // Passed free once an answer: a frame sent again in it costs again.
    if (refused_ids_.insert(name.id).second) {
      name.known = passed_ && (*passed_)(name.id);
      refused_frames_.push_back(name);
      if (name.known) return true;
    }
    // What such a frame costs is its size (the transport layers' and the
    // reader's passes over it), so a big one counts as many.
    return fail(1 + frame.size() / kRefusedBytesPerFailure);
  }
  if (const auto* eose = msg.get<RelayMessage::Eose>()) return eose->sub_id != kSubId && for_nothing(frame.size());
  auto* ev = std::get_if<RelayMessage::Event>(&msg.value);
  if (!ev || ev->sub_id != kSubId) return for_nothing(frame.size());
  if (!stream_ && kept_.size() >= kMaxEventsPerRelay) return false;
  // A repeat costs no check and takes no place.
  if (!filter_.matches(ev->event) || ids_.contains(ev->event.id)) return for_nothing(frame.size());
  // A forgery takes no place among the kept events, so a relay cannot fill
  // its share with events nobody signed. The check travels with the event,
  // so that opening it does not make it again.
  auto event = ev->known ? CheckedEvent(std::move(ev->event)) : CheckedEvent::check(std::move(ev->event));
  if (!ev->known && !event.found_genuine()) {
    forged_.emplace_back(event->created_at, event->id);
    return fail(1);
  }
  ids_.insert(event->id);
  event.set_frame_bytes(frame.size());
  if (stream_) return (*stream_)(std::move(event));
  kept_bytes_ += event_bytes(*event);
  kept_.push_back(std::move(event));
  return kept_bytes_ < kMaxKeptBytes;
}

namespace {

bool is_ipv4_literal(std::string_view h) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < h.size() && h[i] >= '0' && h[i] <= '9') ++i;
    std::size_t len = i - start;
    if (len == 0 || len > 3) return false;
    unsigned n = 0;
    std::from_chars(h.data() + start, h.data() + i, n);
    if (n > 255) return false;
    ++parts;
    if (i == h.size()) break;
    if (h[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

bool is_ipv6_text(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return h.find(':') != std::string_view::npos;
}

}  // namespace

std::expected<RelayUrl, std::string> parse_relay_url(std::string_view url) {
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return std::unexpected("relay URL holds a blank or control character");
  }
  constexpr std::string_view scheme = "wss://";
  if (!url.starts_with(scheme)) return std::unexpected("relay URL is not wss://");
  std::string_view rest = url.substr(scheme.size());
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("relay URL holds user information");

  RelayUrl out;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("relay URL has an unclosed '['");
    std::string_view ip = authority.substr(1, close - 1);
    if (!is_ipv6_text(ip)) return std::unexpected("relay URL has a bad IPv6 address");
    out.host = std::string(ip);
    out.host_is_ip = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("relay URL has a bad authority");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::unexpected("relay URL has a bad host");
    out.host = std::string(host);
    out.host_is_ip = is_ipv4_literal(host);
  }
  if (out.host.empty()) return std::unexpected("relay URL has no host");
  if (has_port) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    if (port_text.empty() || ec != std::errc{} || ptr != port_text.data() + port_text.size() || p == 0 ||
        p > 65535)
      return std::unexpected("relay URL has a bad port");
    out.port = static_cast<std::uint16_t>(p);
  }
  std::string host_part = out.host_is_ip && out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
  out.host_header = out.port == 443 ? host_part : host_part + ":" + std::to_string(out.port);
  out.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));
  return out;
}

}  // namespace tavrin::sys::relay::real
