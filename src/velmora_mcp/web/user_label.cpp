/*
 * Chooses the text that names a user, taking the first of three fields that holds a value.
 */
#include "velmora_mcp/web/user_label.hpp"

namespace velmora_mcp::web::admin {

std::string user_label(const db::User& user) {
  if (user.display_name) return *user.display_name;
  if (user.email) return *user.email;
  // Reached only when neither the display name nor the e-mail holds a value.
  return user.hub_user_id;
}

}  // namespace velmora_mcp::web::admin
