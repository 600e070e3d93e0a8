#pragma once
// Standard Base64 for tools that carry file bytes in their arguments or
// results: the helpers of src/common under the names callers here use.

#include "common/base64.hpp"

namespace velmora_mcp::tools::base64 {

using velmora::base64::decode;
using velmora::base64::DecodeError;
using velmora::base64::encode;

}  // namespace velmora_mcp::tools::base64
