// The JSON reader and the record codec on arbitrary tracker answers: a
// generic value, then the records vel reads most (issue, issue list,
// activities, comments, links, articles) and writes back (an inspection).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/codec.hpp"
#include "velmora_client/models/models.hpp"

namespace {

namespace codec = velmora::codec;
namespace models = velmora_client::models;

template <class T>
std::optional<T> try_decode(std::string_view body) {
  try {
    T value = codec::decode<T>(body);
    // Writing what was read must work for every record read.
    (void)codec::encode(value).dump(-1, ' ', false, codec::Json::error_handler_t::replace);
    return value;
  } catch (const codec::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record type, the rest is the body.
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 9) {
    case 0:
      (void)try_decode<codec::Json>(body);
      break;
    case 1:
      if (auto issue = try_decode<models::Issue>(body)) {
        // An inspection writes what the issue read gave.
        models::IssueInspect inspect;
        inspect.issue = *issue;
        (void)codec::encode(inspect).dump(2, ' ', false, codec::Json::error_handler_t::replace);
      }
      break;
    case 2:
      (void)try_decode<std::vector<models::Issue>>(body);
      break;
    case 3:
      (void)try_decode<std::vector<models::Activity>>(body);
      break;
    case 4:
      (void)try_decode<std::vector<models::IssueComment>>(body);
      break;
    case 5:
      (void)try_decode<std::vector<models::IssueLink>>(body);
      break;
    case 6:
      (void)try_decode<std::vector<models::WorkItemFull>>(body);
      break;
    case 7:
      (void)try_decode<models::Article>(body);
      break;
    default:
      (void)try_decode<std::vector<models::Attachment>>(body);
      break;
  }
  return 0;
}
