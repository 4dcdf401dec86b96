#pragma once
// What the JSON reader's messages mean, in words for the person whose file
// or input it was: the reader's own words ("syntax error while parsing
// object key", "missing field `apps`") tell them nothing they can act on.

#include <string>
#include <string_view>

namespace tavrin::primitives::json {

// One clause, starting in lower case, for a reader message: "it ends partway
// through, as if cut off", "it isn't valid JSON (line 2, column 7)",
// "\"apps\" is missing", "\"daily\" is given twice", "\"sixty\" is text
// where a number belongs", "a value is a list where text belongs". A message that is already in
// plain words (a validation's) comes back as it is.
std::string plain_problem(std::string_view reader_message);
// The same, knowing the text that was read: a reader that stopped at its
// very end says it was cut short.
std::string plain_problem(std::string_view reader_message, std::string_view text);

}  // namespace tavrin::primitives::json
