#include "common/codec.hpp"

namespace velmora::codec {

Json parse_value(std::string_view body) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
    throw DecodeError("expected value at line 1 column 1");
  }
  try {
    // ignore_comments = false; strict: the whole input must be one value.
    return Json::parse(body.begin(), body.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
}

}  // namespace velmora::codec
