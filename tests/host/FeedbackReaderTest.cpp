// The flat "congestion-feedback" reader against the JSON tree reader it stands in for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/FeedbackReader.h"
#include "host/ViewerFeedback.h"

namespace quendix::host {
namespace {

// Feeds the same texts to the flat reader and to nlohmann's parser and demands the same outcome.
// Accepted texts are turned into congestion inputs on both paths and compared member by member,
// with the tree as the reference. Refused texts must also fail in the parser or yield something
// other than an object. A last test pins the nesting limit, which belongs to the flat reader
// alone. Both conversions get the same fixed time, so times derived from it can be compared.
constexpr int64_t kNow = 100000;

void expectSameInputs(const std::string& text) {
  SCOPED_TRACE(text);
  FeedbackFields fields;
  // A failed ASSERT leaves just this helper, so the caller's loop still goes on to the remaining
  // texts.
  ASSERT_TRUE(readFeedbackFields(text, fields));
  // This overload throws on malformed input, so only texts that are valid JSON belong in the list
  // behind this helper.
  const nlohmann::json tree = nlohmann::json::parse(text);
  const CongestionInputs want = congestionInputsFromFeedback(tree, kNow);
  const CongestionInputs got = congestionInputsFromFields(fields, kNow);
  EXPECT_EQ(got.lossRate, want.lossRate);
  EXPECT_EQ(got.lossRate5s, want.lossRate5s);
  EXPECT_EQ(got.healthState, want.healthState);
  EXPECT_EQ(got.queueDepth, want.queueDepth);
  EXPECT_EQ(got.zeroFrameCount, want.zeroFrameCount);
  EXPECT_EQ(got.lastPressureEventMs, want.lastPressureEventMs);
  auto type = tree.find("type");
  // The type is not part of the congestion inputs, so it is checked on its own. A missing type, an
  // array holding the right string or a different case must all give false.
  EXPECT_EQ(fields.isFeedback,
            type != tree.end() && type->is_string() && *type == "congestion-feedback");
}

TEST(FeedbackReader, ReadsWhatTheTreeReaderReads) {
  // The numbers sit at the edges of a double: 1e-400 underflows to 0, 4.9e-324 is the smallest
  // value above 0, and 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The last
  // text needs its explicit length, 14 characters of JSON, the NUL and 7 of garbage, because a
  // plain literal would end at the NUL.
  const std::vector<std::string> texts = {
      // The viewer's own message (keys sorted), and the same members in another order.
      R"({"decodeQueueDepth":1,"fecFails":1,"fecRecovers":1,"frameDrops":2,"framesOK":15,)"
      R"("freezeAgeMs":800,"freezeCause":"fec","jitter":1.5,"latePackets":3,)"
      R"("totalPackets":600,"type":"congestion-feedback","viewerFrozen":true})",
      R"({"type":"congestion-feedback","framesOK":20,"frameDrops":4,"fecFails":6,)"
      R"("latePackets":40,"totalPackets":700,"decodeQueueDepth":3,"viewerFrozen":false})",
      // White space, nested members of other names, strings beyond ASCII, a byte order mark.
      " \r\n\t{ \"type\" : \"congestion-feedback\" , \"framesOK\" : 10 , \"x\" : "
      "[1, {\"a\": [true, false, null, -0.5e-3]}, \"\\u00e9\\ud83d\\ude00\\n\"], "
      "\"fecFails\": 2 }\n",
      "\xEF\xBB\xBF{\"type\":\"congestion-feedback\",\"freezeCause\":\"\xC3\xA9\xE2\x82\xAC"
      "\xF0\x9F\x98\x80\",\"framesOK\":3}",
      // Escaped names and type; a name given twice (the last counts, as in the tree).
      R"({"frames\u004fK":7,"fec\u0046ails":7,"type":"congestion\u002dfeedback"})",
      R"({"framesOK":7,"framesOK":"7","fecFails":1,"fecFails":3,"type":"x","type":)"
      R"("congestion-feedback"})",
      // Wrong types, signs, fractions, exponents, overflow, values beyond UINT32_MAX.
      R"({"framesOK":"15","fecFails":null,"frameDrops":true,"latePackets":[],)"
      R"("totalPackets":{},"viewerFrozen":"true","freezeAgeMs":5})",
      R"({"framesOK":-4,"fecFails":2.5,"frameDrops":1e2,"latePackets":-0,"totalPackets":)"
      R"(1E-2,"decodeQueueDepth":99999999999999999999,"viewerFrozen":true,"freezeAgeMs":1e9})",
      R"({"framesOK":1e308,"fecFails":-1e308,"frameDrops":1e-400,"decodeQueueDepth":4.9e-324,)"
      R"("latePackets":123456789012345678,"totalPackets":9007199254740993})",
      R"({"viewerFrozen":true,"freezeAgeMs":"800","framesOK":0})",
      R"({"type":"congestion-feedback"})",
      R"({})",
      R"({"type":"Congestion-feedback","framesOK":1})",
      R"({"type":["congestion-feedback"]})",
      // The tree reader ends the text at a NUL byte.
      std::string("{\"framesOK\":2}\0garbage", 22),
  };
  for (const auto& text : texts) expectSameInputs(text);
}

TEST(FeedbackReader, RefusesWhatIsNotOneJsonObject) {
  // The byte sequences cover an overlong NUL (C0 80), an encoded surrogate (ED A0 80), a code
  // point above U+10FFFF (F5), a sequence cut short and a lone continuation byte. The numbers near
  // the end exceed the largest double, about 1.8e308, whereas 1e308 is accepted in the test above.
  const std::vector<std::string> texts = {
      "",
      "   ",
      "[]",
      "42",
      R"("congestion-feedback")",
      "{",
      R"({"framesOK":})",
      R"({"framesOK":1,})",
      R"({"framesOK" 1})",
      R"({framesOK:1})",
      R"({"framesOK":1}x)",
      R"({"framesOK":1}{})",
      R"({"framesOK":01})",
      R"({"framesOK":1.})",
      R"({"framesOK":.5})",
      R"({"framesOK":+1})",
      R"({"framesOK":1e})",
      R"({"framesOK":-})",
      R"({"framesOK":tru})",
      R"({"framesOK":NaN})",
      R"({"a":[1,2})",
      R"({"a":{"b":1])",
      "{\"a\":\"tab\there\"}",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\udc00"})",
      R"({"a":"\ud800\u0041"})",
      "{\"a\":\"\xC0\x80\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF5\x80\x80\x80\"}",
      "{\"a\":\"\xE2\x82\"}",
      "{\"a\":\"\x80\"}",
      "\xEF\xBB{}",
      R"({"jitter":1e400})",
      R"({"framesOK":-1.5E+309})",
      "{\"framesOK\":1" + std::string(400, '0') + "}",
      R"({"a":1} // comment)",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    FeedbackFields fields;
    EXPECT_FALSE(readFeedbackFields(text, fields));
    // The tree reader refuses each of these too, or reads no object.
    const auto tree = nlohmann::json::parse(text, nullptr, false);
    // Parsing without exceptions gives a discarded value on bad input. "[]", "42" and the bare
    // string are valid JSON, so for them the second condition is what holds.
    EXPECT_TRUE(tree.is_discarded() || !tree.is_object());
  }
}

TEST(FeedbackReader, BoundsTheNesting) {
  // The outer object counts as the first level, so depth - 1 brackets are added: depth 1 gives
  // "x":0 and depth 3 gives "x":[[0]].
  const auto nested = [](int depth) {
    std::string text = R"({"type":"congestion-feedback","framesOK":5,"x":)";
    for (int i = 1; i < depth; ++i) text += "[";
    text += "0";
    for (int i = 1; i < depth; ++i) text += "]";
    return text + "}";
  };
  FeedbackFields fields;
  ASSERT_TRUE(readFeedbackFields(nested(kFeedbackMaxDepth), fields));
  // The deep member comes after framesOK and must not disturb what was already read.
  EXPECT_EQ(fields.framesOk, 5);
  EXPECT_FALSE(readFeedbackFields(nested(kFeedbackMaxDepth + 1), fields));
  EXPECT_FALSE(readFeedbackFields(nested(100000), fields));  // no deep recursion either
}

}  // namespace
}  // namespace quendix::host
