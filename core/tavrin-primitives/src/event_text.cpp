// The strict reader of event and relay message texts without a tree.
//
// A seal or rumor text comes out of a gift wrap that anyone may address to
// the device, and a relay may send any message up to the read cap, so their
// reading must cost little more than one pass over the text, whatever its
// shape. simdjson checks the whole text (UTF-8, syntax, nesting) in one pass
// over flat buffers and takes each string whole; the fields are then read
// from its document by the rules of the record layer. The two libraries
// judge every text alike except for a few numbers, which are rewritten in
// the copy simdjson reads (see `even_out_numbers`), so both readers accept
// exactly the same texts, with the same values.
#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives {

namespace {

namespace dom = simdjson::dom;

// Longer texts go to the record layer; the relay client reads no longer
// message. The parser's buffers start at 64 KiB (the longest seal) and grow
// to the longest text read on their thread, at about 14 bytes per byte of
// capacity, mostly untouched.
constexpr std::size_t kLongestText = std::size_t{1} << 20;
constexpr std::size_t kFirstCapacity = 64 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

enum class Verdict { Accepted, Refused, Undecided };

// simdjson counts the levels of non-empty arrays and objects only, and the
// document as one more: at this depth it refuses no text of 127 levels or
// fewer but one whose 127 levels are all non-empty, which the record layer
// reads (see `parse_copy`).
constexpr std::size_t kParserDepth = json::kMaxDepth - 1;

// One parser per thread; `text` holds a copy of the text with the padding
// simdjson reads past its end. After a secret text both are wiped: seals
// and rumors name the guardian and carry the guardian's messages.
struct Scratch {
  dom::parser parser;
  std::string text;
  std::size_t capacity = 0;

  // Also for an empty text: until the first allocation the parser has no
  // implementation to run.
  bool prepare(std::size_t len) {
    if (capacity != 0 && len <= capacity) return true;
    const std::size_t want = std::min(kLongestText, std::max(kFirstCapacity, std::bit_ceil(len)));
    if (parser.allocate(want, kParserDepth) != simdjson::SUCCESS ||
        parser.doc.allocate(want) != simdjson::SUCCESS) {
      capacity = 0;
      return false;
    }
    text.reserve(want + simdjson::SIMDJSON_PADDING);
    capacity = want;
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

// ---------------------------------------------------------------- numbers

// 2^1024 - 2^970, the least integer that a correctly rounded strtod, and so
// the record layer, takes to infinity (and refuses as an overflow).
constexpr std::string_view kDoubleOverflow =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475094664901797758720709633028641"
    "66928879109465555478519404026306574886715058206819089020007083836762738548458177115317644757302700698555713669"
    "59622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
static_assert(kDoubleOverflow.size() == 309);

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_number(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Compares two digit strings without leading zeros as numbers.
bool at_most(std::string_view digits, std::string_view bound) {
  return digits.size() != bound.size() ? digits.size() < bound.size() : digits <= bound;
}

// The numbers on which simdjson and the record layer part ways, all of them
// integers: "-0" is the integer 0 to simdjson but a negative integer, and so
// no unsigned value, to the record layer; an integer beyond 64 bits is an
// error to simdjson but a floating point number to the record layer, valid
// wherever nothing reads it, unless it is too large even for a double.
// Rewrites the first kind to "-1" and the second to "0e0" and blanks, both
// of the same length and read by simdjson as the record layer reads the
// original, in the copy `t` of `len` bytes. False when the text holds an
// integer that the record layer refuses outright.
//
// Numbers are found through the parser's index of the text's marks: every
// value that is not a string, an array or an object starts at one, and
// nothing inside a string is marked. So the cost follows the marks, not
// the bytes (a text of blanks or of long strings costs nothing here).
bool even_out_numbers(char* t, std::size_t len, std::span<const std::uint32_t> marks) {
  for (const std::uint32_t at : marks) {
    const std::size_t i = at;
    if (i >= len) continue;
    const char c = t[i];
    if (c != '-' && !is_digit(c)) continue;
    const bool negative = c == '-';
    std::size_t end = i + negative;
    while (end < len && is_digit(t[end])) ++end;
    const std::string_view digits(t + i + negative, end - i - negative);
    const bool integer = (end == len || !in_number(t[end])) && !digits.empty() &&
                         (digits[0] != '0' || digits.size() == 1);
    while (end < len && in_number(t[end])) ++end;  // a fraction or exponent, or a malformed number
    if (!integer) continue;
    if (negative && digits == "0") {
      t[i + 1] = '1';
    } else if (!at_most(digits, negative ? "9223372036854775808" : "18446744073709551615")) {
      if (!at_most(digits, kDoubleOverflow) || digits == kDoubleOverflow) return false;
      std::memset(t + i, ' ', end - i);
      std::memcpy(t + i, "0e0", 3);
    }
  }
  return true;
}

// A float of more digits than a double holds takes simdjson's slow decimal
// path, microseconds each. Nothing reads a float (created_at and kind are
// integers), so only whether the record layer takes it matters: it refuses
// one whose value rounds beyond a double's range. Up to 19 digits simdjson
// takes its fast path, so such a float, its point or exponent mark with
// them, is of kLongNumber characters or more.
enum class LongFloat { NotOne, InRange, Beyond };
constexpr std::size_t kLongNumber = 21;

// The end of the run of digits of `s` from `p`, sixteen at a time: `s`
// lies in the padded copy, so reading up to 15 bytes past its end is safe.
std::size_t skip_digits(std::string_view s, std::size_t p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  for (; p < s.size(); p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + p));
    const __m128i beyond = _mm_subs_epu8(_mm_sub_epi8(v, zero), nine);  // 0 for a digit
    const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(beyond, _mm_setzero_si128())));
    if (others & 0xFFFF) return std::min(s.size(), p + static_cast<std::size_t>(std::countr_zero(others)));
  }
  return s.size();
#else
  while (p < s.size() && is_digit(s[p])) ++p;
  return p;
#endif
}

// Where an exponent stops growing: beyond either end of a double's range
// by more than the digits of any text read here can make up for.
constexpr long long kExponentCap = 1'000'000'000'000;
static_assert(kExponentCap > 2 * static_cast<long long>(kLongestText) + 1000);

// Reads the number at the start of `s` (all up to the next mark), setting
// `end` to its length.
LongFloat judge_float(std::string_view s, std::size_t& end) {
  std::size_t p = s.starts_with('-') ? 1 : 0;
  const std::size_t int_start = p;
  if (p == s.size() || !is_digit(s[p])) return LongFloat::NotOne;
  p = s[p] == '0' ? p + 1 : skip_digits(s, p);
  const std::string_view whole = s.substr(int_start, p - int_start);
  std::string_view fraction;
  bool is_float = false;
  if (p < s.size() && s[p] == '.') {
    const std::size_t q = ++p;
    p = skip_digits(s, p);
    if (p == q) return LongFloat::NotOne;
    fraction = s.substr(q, p - q);
    is_float = true;
  }
  long long exponent = 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    const bool minus = p < s.size() && s[p] == '-';
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
    const std::size_t q = p;
    for (; p < s.size() && is_digit(s[p]); ++p)
      if (exponent < kExponentCap) exponent = 10 * exponent + (s[p] - '0');
    if (p == q) return LongFloat::NotOne;
    if (minus) exponent = -exponent;
    is_float = true;
  }
  // Anything but white space after it leaves the number malformed.
  if (!is_float || (p < s.size() && s[p] != ' ' && s[p] != '\t' && s[p] != '\n' && s[p] != '\r'))
    return LongFloat::NotOne;
  end = p;
  // The value is in [10^e10, 10^(e10+1)), its significant digits `head`
  // followed by `tail`.
  std::string_view head, tail;
  long long e10 = 0;
  if (const std::size_t k = whole.find_first_not_of('0'); k != std::string_view::npos) {
    head = whole.substr(k);
    tail = fraction;
    e10 = static_cast<long long>(head.size()) - 1 + exponent;
  } else if (const std::size_t f = fraction.find_first_not_of('0'); f != std::string_view::npos) {
    head = fraction.substr(f);
    e10 = exponent - static_cast<long long>(f) - 1;
  } else {
    return LongFloat::InRange;  // zero
  }
  constexpr long long kTop = static_cast<long long>(kDoubleOverflow.size()) - 1;
  if (e10 != kTop) return e10 < kTop ? LongFloat::InRange : LongFloat::Beyond;
  // Of the bound's magnitude: compared digit by digit with it. A value at
  // the bound rounds to infinity (the tie goes to the even neighbour).
  const std::size_t digits = head.size() + tail.size();
  for (std::size_t j = 0; j < std::max(digits, kDoubleOverflow.size()); ++j) {
    const char d = j < head.size() ? head[j] : j < digits ? tail[j - head.size()] : '0';
    const char b = j < kDoubleOverflow.size() ? kDoubleOverflow[j] : '0';
    if (d != b) return d > b ? LongFloat::Beyond : LongFloat::InRange;
  }
  return LongFloat::Beyond;
}

// Which of the sixteen marks from `at` lie kLongNumber bytes or more before
// the mark after them, one bit each.
unsigned far_apart(const std::uint32_t* at) {
#if defined(__SSE2__)
  const __m128i near = _mm_set1_epi32(static_cast<int>(kLongNumber) - 1);
  __m128i far[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i from = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * k));
    const __m128i to = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4 * k + 1));
    far[k] = _mm_cmpgt_epi32(_mm_sub_epi32(to, from), near);
  }
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(far[0], far[1]), _mm_packs_epi32(far[2], far[3]));
  return static_cast<unsigned>(_mm_movemask_epi8(bytes));
#else
  unsigned far = 0;
  for (unsigned k = 0; k < 16; ++k) far |= unsigned{at[k + 1] - at[k] >= kLongNumber} << k;
  return far;
#endif
}

// Rewrites each float of kLongNumber characters or more to "0e0" and blanks
// in the copy `t` of `len` bytes; false when one is beyond a double's range.
// Found, as in `even_out_numbers`, through the marks; a number ends before
// the next mark, so only a mark far enough from the next is looked at, and
// the marks are sorted out sixteen at a time: a text of many marks costs
// little more than a pass over them, and of few the numbers long enough.
bool even_out_long_floats(char* t, std::size_t len, std::span<const std::uint32_t> marks) {
  // The number at mark m; false when it is beyond a double's range.
  auto look_at = [&](std::size_t m) {
    const std::size_t i = marks[m];
    const std::size_t next = m + 1 < marks.size() ? std::min<std::size_t>(marks[m + 1], len) : len;
    if (i >= next || next - i < kLongNumber || (t[i] != '-' && !is_digit(t[i]))) return true;
    // An integer (its sign and digits followed by neither a fraction nor
    // an exponent) is none of these.
    const std::string_view s(t + i, next - i);
    const std::size_t after = skip_digits(s, t[i] == '-' ? 1 : 0);
    if (after == s.size() || (s[after] != '.' && s[after] != 'e' && s[after] != 'E')) return true;
    std::size_t end = 0;
    switch (judge_float(s, end)) {
      case LongFloat::NotOne: break;
      case LongFloat::Beyond: return false;
      case LongFloat::InRange:
        if (end < kLongNumber) break;
        std::memset(t + i, ' ', end);
        std::memcpy(t + i, "0e0", 3);
        break;
    }
    return true;
  };
  const std::uint32_t* at = marks.data();
  const std::size_t n = marks.size();
  std::size_t m = 0;
  for (; m + 16 < n; m += 16) {
    if (at[m + 16] - at[m] < kLongNumber) continue;
    for (unsigned far = far_apart(at + m); far != 0; far &= far - 1)
      if (!look_at(m + static_cast<std::size_t>(std::countr_zero(far)))) return false;
  }
  for (; m < n; ++m)
    if (!look_at(m)) return false;
  return true;
}

// The deepest nesting of the text by its marks, the document not counted.
int deepest(const char* t, std::span<const std::uint32_t> marks) {
  int depth = 0, most = 0;
  for (const std::uint32_t at : marks) {
    const char c = t[at];
    if (c == '[' || c == '{') most = std::max(most, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return most;
}

// The marks of the text the parser last indexed.
std::span<const std::uint32_t> marks_of(const dom::parser& parser) {
  const auto& impl = *parser.implementation;
  return {impl.structural_indexes.get(), impl.n_structural_indexes};
}

// ---------------------------------------------------------------- fields

constexpr std::string_view kFields[7] = {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"};
enum Field { kId, kPubkey, kCreatedAt, kKind, kTags, kContent, kSig };

using Known = std::function<bool(const EventId&)>;

// Whether a number of the text starts with "-0" (as "-0", "-0.5" or "-0e1"
// do), looked for only when asked, among the marks of the parsed text.
class MinusZero {
 public:
  MinusZero(const char* text, std::span<const std::uint32_t> marks) : text_(text), marks_(marks) {}
  bool operator()() {
    if (!known_) {
      // The text is padded, so the byte after a mark is always there.
      known_ = std::any_of(marks_.begin(), marks_.end(),
                           [&](std::uint32_t at) { return text_[at] == '-' && text_[at + 1] == '0'; });
    }
    return *known_;
  }

 private:
  const char* text_;
  std::span<const std::uint32_t> marks_;
  std::optional<bool> known_;
};

struct FieldReader {
  FieldReader(bool signed_event, MinusZero* minus_zero, const Known* known = nullptr)
      : signed_event(signed_event), minus_zero(minus_zero), known(known) {}

  bool signed_event;
  // A 0 read where a number of the text starts with "-0" may have been "-0": the text
  // must be read again with its numbers evened out. None once they are.
  MinusZero* minus_zero;
  // An event whose id this answers true for is read without its content.
  const Known* known;
  Rumor out;
  bool undecided = false;
  bool skipped_content = false;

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
      if (i == 0 && minus_zero && (*minus_zero)()) undecided = true;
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
    // The document knows each array's length: one allocation a tag.
    out.tags.clear();
    out.tags.reserve(outer.size());
    for (dom::element t : outer) {
      dom::array inner;
      if (t.get_array().get(inner) != simdjson::SUCCESS) return false;
      Tag& tag = out.tags.emplace_back();
      tag.reserve(inner.size());
      for (dom::element s : inner) {
        std::string_view v;
        if (s.get_string().get(v) != simdjson::SUCCESS) return false;
        tag.emplace_back(v);
      }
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
        if (!skipped_content) out.content.assign(s);
        return true;
      }
      case kSig: return optional_hex(e, out.sig);
    }
    return false;
  }
  // Decides, before the content is taken, whether it is wanted at all.
  void ask_known(dom::element id) {
    if (!known || !*known) return;
    EventId v;
    if (hex(id, v)) skipped_content = (*known)(v);
  }

  // The object form: the seven keys at most once each, any others skipped.
  bool object(dom::object o) {
    if (known) {
      dom::element id;
      if (o.at_key("id").get(id) == simdjson::SUCCESS) ask_known(id);
    }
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
    if (known) {
      dom::element id;
      if (a.at(0).get(id) == simdjson::SUCCESS) ask_known(id);
    }
    int i = 0;
    for (dom::element e : a) {
      if (i == 7 || !field(static_cast<Field>(i), e)) return false;
      ++i;
    }
    return i == 7;
  }
  // Either form; Undecided when a 0 may have been "-0".
  Verdict read(dom::element e) {
    bool ok = false;
    if (e.type() == dom::element_type::OBJECT) ok = object(e.get_object().value_unsafe());
    else if (e.type() == dom::element_type::ARRAY) ok = array(e.get_array().value_unsafe());
    if (undecided) return Verdict::Undecided;
    return ok ? Verdict::Accepted : Verdict::Refused;
  }
};

// Builds the parser's document of the copy of `len` bytes. With a bound,
// the text's marks are counted first, from the parser's index of them, and
// its backslashes, which the index leaves out: a text with more than
// `max_marks` is `refused` and no document is built. So is one with a
// float beyond a double's range, when `long_floats` asks for them to be
// evened out first (once a copy's are, the copy holds none).
simdjson::error_code parse_copy(std::size_t len, std::size_t max_marks, bool long_floats, bool& refused,
                                dom::element& root) {
  auto& impl = *scratch.parser.implementation;
  const char* t = scratch.text.data();
  if (const auto err = impl.stage1(reinterpret_cast<const std::uint8_t*>(t), len, simdjson::stage1_mode::regular))
    return err;
  if (max_marks != kAnyMarks) {
    if (impl.n_structural_indexes > max_marks) {
      refused = true;
      return simdjson::SUCCESS;
    }
    std::size_t room = max_marks - impl.n_structural_indexes;
    for (const char* p = t; (p = static_cast<const char*>(std::memchr(p, '\\', len - (p - t)))); ++p) {
      if (room-- == 0) {
        refused = true;
        return simdjson::SUCCESS;
      }
    }
  }
  // The record layer refuses such a float outright, as a number it cannot
  // hold.
  if (long_floats && !even_out_long_floats(scratch.text.data(), len, marks_of(scratch.parser))) {
    refused = true;
    return simdjson::SUCCESS;
  }
  auto err = impl.stage2(scratch.parser.doc);
  if (err == simdjson::DEPTH_ERROR && deepest(t, marks_of(scratch.parser)) < json::kMaxDepth) {
    // 127 levels, none empty: read once more one level deeper.
    const bool deeper = impl.set_max_depth(kParserDepth + 1) == simdjson::SUCCESS;
    if (deeper) err = impl.stage2(scratch.parser.doc);
    if (!deeper || impl.set_max_depth(kParserDepth) != simdjson::SUCCESS) {
      scratch.capacity = 0;  // allocated afresh by the next reading
      return simdjson::MEMALLOC;
    }
  }
  if (err) return err;
  root = scratch.parser.doc.root();
  return simdjson::SUCCESS;
}

// Parses `text` as the record layer's reader would judge it and hands the
// root to `read(root, minus_zero)`, which returns Undecided when a number it
// read might have been "-0" (`minus_zero`, when not null, says whether a
// number of the text starts so); the text is then read once more with its
// numbers evened out. A text of more than `max_marks` marks is refused
// unread. Undecided only for a text above kLongestText or when the parser's
// buffers cannot be had: the caller then asks the record layer.
template <class Read>
Verdict judge(std::string_view text, bool secret, std::size_t max_marks, Read&& read) {
  // The record layer's reader skips one byte order mark at the start.
  std::string_view body = text.starts_with(kBom) ? text.substr(kBom.size()) : text;
  // It also ends the text at a NUL byte, after checking the rest for UTF-8:
  // a NUL within a string leaves that string unterminated, one after the
  // value leaves the value whole.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    if (!text::is_valid_utf8(body.substr(nul))) return Verdict::Refused;
    body = body.substr(0, nul);
  }
  if (body.size() > kLongestText || !scratch.prepare(body.size())) return Verdict::Undecided;
  scratch.text.assign(body);
  const std::size_t len = scratch.text.size();
  scratch.text.append(simdjson::SIMDJSON_PADDING, '\0');
  struct Wipe {
    bool secret;
    std::size_t len;
    ~Wipe() {
      if (secret) scratch.wipe(len);
    }
  } wipe{secret, len};

  bool evened = false;
  while (true) {
    dom::element root;
    bool refused = false;
    auto err = parse_copy(len, max_marks, /*long_floats=*/!evened, refused, root);
    if (err == simdjson::NUMBER_ERROR && !evened) {
      if (!even_out_numbers(scratch.text.data(), len, marks_of(scratch.parser))) return Verdict::Refused;
      evened = true;
      err = parse_copy(len, max_marks, /*long_floats=*/false, refused, root);
    }
    if (refused) return Verdict::Refused;
    // What still fails is a number the record layer refuses too (a
    // malformed one, or a fraction or exponent beyond a double's range).
    if (err == simdjson::MEMALLOC || err == simdjson::CAPACITY) return Verdict::Undecided;
    if (err != simdjson::SUCCESS) return Verdict::Refused;
    MinusZero minus_zero(scratch.text.data(), marks_of(scratch.parser));
    const Verdict v = read(root, evened ? nullptr : &minus_zero);
    if (v != Verdict::Undecided || evened) return v == Verdict::Undecided ? Verdict::Refused : v;
    even_out_numbers(scratch.text.data(), len, marks_of(scratch.parser));  // none too large: the text parsed
    evened = true;
  }
}

Verdict read_fast(std::string_view text, bool signed_event, Rumor& out) {
  return judge(text, /*secret=*/true, kAnyMarks, [&](dom::element root, MinusZero* minus_zero) {
    FieldReader r(signed_event, minus_zero);
    const Verdict v = r.read(root);
    if (v == Verdict::Accepted) out = std::move(r.out);
    return v;
  });
}

// The tree reader's reading of a relay message, for the texts judge() leaves
// undecided.
std::optional<MessageText> message_by_tree(std::string_view text, const Known& known) {
  auto doc = json::parse(text);
  if (!doc || !doc->root.is_array()) return std::nullopt;
  const json::Value& v = doc->root;
  MessageText out;
  for (std::size_t i = 0; i < v.size() && i < 3; ++i) {
    MessageText::Element e;
    if (v[i].is_string()) e.string = v[i].get<std::string>();
    if (v[i].is_boolean()) e.boolean = v[i].get<bool>();
    out.head.push_back(std::move(e));
  }
  if (v.size() >= 3 && out.head[0].string == "EVENT") {
    if (auto e = NostrEvent::read_json(v[2], doc->ctx())) {
      out.known = known && known(e->id);
      if (out.known) e->content.clear();
      out.event = std::move(*e);
    }
  }
  return out;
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

std::optional<MessageText> read_message_text(std::string_view text, const Known& known, std::size_t max_marks) {
  MessageText out;
  const Verdict v = judge(text, /*secret=*/false, max_marks, [&](dom::element root, MinusZero* minus_zero) {
    out = MessageText{};
    dom::array a;
    if (root.get_array().get(a) != simdjson::SUCCESS) return Verdict::Refused;
    std::size_t n = 0;
    dom::element third;
    for (dom::element e : a) {
      if (n == 3) break;
      if (n++ == 2) third = e;
      MessageText::Element head;
      std::string_view s;
      bool b = false;
      if (e.get_string().get(s) == simdjson::SUCCESS) head.string.emplace(s);
      else if (e.get_bool().get(b) == simdjson::SUCCESS) head.boolean = b;
      out.head.push_back(std::move(head));
    }
    if (n >= 3 && out.head[0].string == "EVENT") {
      FieldReader r(/*signed_event=*/true, minus_zero, &known);
      const Verdict ev = r.read(third);
      if (ev == Verdict::Undecided) return ev;
      if (ev == Verdict::Accepted) {
        out.known = r.skipped_content;
        out.event = std::move(r.out).into_signed_event();
      }
    }
    return Verdict::Accepted;
  });
  switch (v) {
    case Verdict::Accepted: return out;
    case Verdict::Refused: return std::nullopt;
    case Verdict::Undecided: break;
  }
  return message_by_tree(text, known);
}

}  // namespace tavrin::primitives
