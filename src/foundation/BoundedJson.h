#pragma once
// JSON from outside with a bound on nesting, shared by the signaling client and server.
#include <string>

#include <nlohmann/json.hpp>

namespace quendix {

// Parses `text`, refusing any container nested `maxDepth` or more levels deep. Refusing while
// parsing drops the container as the (iterative) parser walks on, so a deep message costs one
// pass and a flag, never a deep tree for the caller to recurse. Invalid or too deep text gives
// a discarded value; `tooDeep` tells the two apart.
inline nlohmann::json parseJsonBounded(const std::string& text, int maxDepth,
                                       bool* tooDeep = nullptr) {
  using nlohmann::json;
  bool deep = false;
  json::parser_callback_t bound = [&deep, maxDepth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= maxDepth) {
      deep = true;
      return false;
    }
    return !deep;
  };
  json message = json::parse(text, bound, false);
  if (tooDeep) *tooDeep = deep;
  if (deep) return json(json::value_t::discarded);
  return message;
}

}  // namespace quendix
