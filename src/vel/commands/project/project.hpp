#pragma once
// `vel project`: list projects, show one, list its State values, and manage
// its VCS integration processors (`vel project vcs ...`).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vel/commands/project/args.hpp"
#include "vel/context.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/models/user.hpp"

namespace vel::commands::project {

using velmora_client::client::Client;

// Loads the active configuration and runs the one subcommand; each builds
// its client before anything else.
void run(const ProjectCommand& command, Context& ctx);

void list(const Client& client, bool json, Context& ctx);
void show(const Client& client, std::string_view short_name, bool json, Context& ctx);
void states(const Client& client, std::string_view short_name, bool json, Context& ctx);

// "Full Name (login)", or whichever of the two is set; "" without a leader.
std::string leader_display(const std::optional<velmora_client::models::User>& leader);

void vcs_list(const Client& client, const vcs::ProjectVcsListArgs& args, Context& ctx);
void vcs_show(const Client& client, const vcs::ProjectVcsShowArgs& args, Context& ctx);
void vcs_add(const Client& client, const vcs::ProjectVcsAddArgs& args, Context& ctx);
void vcs_update(const Client& client, const vcs::ProjectVcsUpdateArgs& args, Context& ctx);
void vcs_delete(const Client& client, const vcs::ProjectVcsDeleteArgs& args, Context& ctx);

// The processor type without its "...ChangesProcessor" family suffix, for
// the list table: "GiteaChangesProcessor" is "Gitea".
std::string_view short_processor_type(std::string_view type);

// What a mutating `vcs` subcommand would send: with `json` an envelope
// (printed even when quiet); else, unless quiet, "DRY-RUN: would send
// <request line>" and, for a non-null payload, "payload: <compact JSON>".
void emit_dry_run_mutation(bool json, std::string_view action, std::string_view short_name,
                           std::string_view request_line, const nlohmann::ordered_json& payload,
                           Context& ctx);

}  // namespace vel::commands::project
