// The fill body's reader: it must accept exactly the bodies a strict JSON parser accepts, with the
// answers the endpoints have always read from them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/answers.h"

namespace {

using service::AnswerValues;
using service::decodeAnswers;

struct bodyCase {
  const char* name;
  std::string body;
  std::optional<AnswerValues> want;  // nothing: refused as invalid
};

TEST(FillBody, ReadsAnswersAsAStrictParserWould) {
  const std::optional<AnswerValues> refused;
  const bodyCase cases[] = {
      {"empty body", "", refused},
      {"white space only", " \n", refused},
      {"null", " null ", AnswerValues{}},
      {"empty array", "[]", AnswerValues{}},
      {"answers in index order", R"([{"id":2,"value":"b"},{"id":1,"value":"a"}])", AnswerValues{{1, "a"}, {2, "b"}}},
      {"a later answer wins", R"([{"id":1,"value":"a"},{"id":1,"value":"z"}])", AnswerValues{{1, "z"}}},
      {"keys without regard to case", R"([{"ID":3,"Value":"x"}])", AnswerValues{{3, "x"}}},
      {"unknown keys of any kind ignored", R"([{"id":1,"extra":{"a":[1,2.5e3,true,null,"s"]},"value":"v"}])",
       AnswerValues{{1, "v"}}},
      {"null item and empty object answer index 0", "[null,{}]", AnswerValues{{0, ""}}},
      {"null id and value leave zero values", R"([{"id":null,"value":null}])", AnswerValues{{0, ""}}},
      {"negative id", R"([{"id":-4,"value":"n"}])", AnswerValues{{-4, "n"}}},
      {"negative zero", R"([{"id":-0,"value":"z"}])", AnswerValues{{0, "z"}}},
      {"largest id", R"([{"id":9223372036854775807}])", AnswerValues{{9223372036854775807LL, ""}}},
      {"id past 64 bits", R"([{"id":9223372036854775808}])", refused},
      {"id past unsigned 64 bits", R"([{"id":18446744073709551616}])", refused},
      {"id written as a real", R"([{"id":1.0}])", refused},
      {"id with an exponent", R"([{"id":1e2}])", refused},
      {"id as a string", R"([{"id":"1"}])", refused},
      {"value as a number", R"([{"id":1,"value":5}])", refused},
      {"value as an object", R"([{"id":1,"value":{}}])", refused},
      {"a repeated key counts with its last value", R"([{"id":"x","id":7}])", AnswerValues{{7, ""}}},
      {"a repeated key's bad last value", R"([{"id":7,"id":"x"}])", refused},
      {"escapes and surrogate pairs", R"([{"id":1,"value":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}])",
       AnswerValues{{1, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"}}},
      {"escaped NUL", R"([{"id":1,"value":"a\u0000b"}])", AnswerValues{{1, std::string("a\0b", 3)}}},
      {"escaped key", R"([{"\u0069d":5}])", AnswerValues{{5, ""}}},
      {"lone high surrogate", R"([{"id":1,"value":"\ud83d"}])", refused},
      {"lone low surrogate", R"([{"id":1,"value":"\ude00"}])", refused},
      {"unknown escape", R"([{"id":1,"value":"\x"}])", refused},
      {"raw control character", "[{\"id\":1,\"value\":\"a\tb\"}]", refused},
      {"overlong UTF-8", "[{\"id\":1,\"value\":\"\xC0\xAF\"}]", refused},
      {"UTF-8 surrogate", "[{\"id\":1,\"value\":\"\xED\xA0\x80\"}]", refused},
      {"UTF-8 past U+10FFFF", "[{\"id\":1,\"value\":\"\xF4\x90\x80\x80\"}]", refused},
      {"four-byte UTF-8", "[{\"id\":1,\"value\":\"\xF0\x9F\x98\x80\"}]", AnswerValues{{1, "\xF0\x9F\x98\x80"}}},
      {"number overflowing a double in an ignored key", R"([{"id":1,"x":1e400}])", refused},
      {"number underflowing in an ignored key", R"([{"id":1,"x":1e-400}])", AnswerValues{{1, ""}}},
      {"leading zero", R"([{"id":01}])", refused},
      {"trailing comma in an array", R"([{"id":1},])", refused},
      {"trailing comma in an object", R"([{"id":1,}])", refused},
      {"a number item", "[1]", refused},
      {"an object at the top", R"({"id":1})", refused},
      {"text after the value", "[] x", refused},
      {"a NUL byte ends the input", std::string("[]\0x", 4), AnswerValues{}},
      {"byte-order mark", "\xEF\xBB\xBF[]", refused},
      {"deep nesting in an ignored key", R"([{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]",
       AnswerValues{{0, ""}}},
      {"unclosed nesting", "[{\"x\":[[[", refused},
      {"unterminated string", R"([{"id":1,"value":"abc)", refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAnswers(c.body), c.want) << c.name;
  }
}

}  // namespace
