/*
 * Maps the op, decision and limit-hit enums to and from their wire words using the EnumWords
 * tables in op.hpp. Parsing wraps the word in a JSON string and uses the same enum reader that
 * records use, so a bare word and a field value accept the same spellings and fail with the same
 * message.
 */
#include "tavrin/proto/op.hpp"

namespace tavrin::proto::op {

std::string_view wire(OpType op) { return json::word_of(op); }
std::string_view wire(Decision d) { return json::word_of(d); }
std::string_view wire(LimitHit l) { return json::word_of(l); }

json::Result<OpType> parse_op(std::string_view word) { return json::read<OpType>(json::Value(std::string(word))); }
json::Result<Decision> parse_decision(std::string_view word) {
  return json::read<Decision>(json::Value(std::string(word)));
}
json::Result<LimitHit> parse_limit_hit(std::string_view word) {
  return json::read<LimitHit>(json::Value(std::string(word)));
}

}  // namespace tavrin::proto::op
