#pragma once
// How the service names a user to people: on the admin pages and in its log.

#include <string>

#include "velmora_mcp/db/records.hpp"

namespace velmora_mcp::web::admin {

// The display name when present, else the e-mail address when present, else
// the Hub user id. A value stored as empty text counts as present.
std::string user_label(const db::User& user);

}  // namespace velmora_mcp::web::admin
