// The flat "congestion-feedback" reader against the JSON tree reader it stands in for.
//
// Input: one text, as the data channel hands it over. Whatever the reader takes, the tree
// reader takes too, with the same governor inputs; whatever the tree reader takes as an object
// no deeper than the reader's bound, the reader takes too.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "FuzzSupport.h"
#include "host/FeedbackReader.h"
#include "host/ViewerFeedback.h"

namespace {

using namespace quendix;

int depthOf(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : j) deepest = std::max(deepest, depthOf(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  host::FeedbackFields fields;
  const bool read = host::readFeedbackFields(text, fields);
  const nlohmann::json tree = nlohmann::json::parse(text, nullptr, false);
  const bool treeObject = !tree.is_discarded() && tree.is_object();
  if (!read) {
    QX_FUZZ_CHECK(!treeObject || depthOf(tree) > host::kFeedbackMaxDepth);
    return 0;
  }
  QX_FUZZ_CHECK(treeObject);
  constexpr int64_t kNow = 1000000;
  const host::CongestionInputs want = host::congestionInputsFromFeedback(tree, kNow);
  const host::CongestionInputs got = host::congestionInputsFromFields(fields, kNow);
  QX_FUZZ_CHECK(got.lossRate == want.lossRate);
  QX_FUZZ_CHECK(got.lossRate5s == want.lossRate5s);
  QX_FUZZ_CHECK(got.healthState == want.healthState);
  QX_FUZZ_CHECK(got.queueDepth == want.queueDepth);
  QX_FUZZ_CHECK(got.zeroFrameCount == want.zeroFrameCount);
  QX_FUZZ_CHECK(got.lastPressureEventMs == want.lastPressureEventMs);
  auto type = tree.find("type");
  QX_FUZZ_CHECK(fields.isFeedback ==
                (type != tree.end() && type->is_string() && *type == "congestion-feedback"));
  return 0;
}
