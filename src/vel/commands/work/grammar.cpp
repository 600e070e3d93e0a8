/*
 * Builds the `vel work` subcommand tree (add, check, list, delete) on the group app and returns a
 * closure that turns the parsed options into one WorkCommand. Every option binds into a single
 * shared Parsed record. The returned reader holds the same record, so it should run only after
 * parsing has filled it. The Arms table pairs each subcommand with the builder that copies its
 * record out of the shared one.
 */
#include "vel/commands/work/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::work {
namespace {

namespace opt = vel::cli::opt;

constexpr const char* kEnvelope = "Emit a JSON envelope describing the action instead of a status line";

// One argument record per subcommand. The add minutes are parsed into an optional first and only
// put into the add record when the add arm runs, through required_value.
struct Parsed {
  WorkAddArgs add;
  std::optional<std::uint32_t> add_minutes;
  WorkCheckArgs check;
  WorkListArgs list;
  WorkDeleteArgs del;
};

}  // namespace

std::function<WorkCommand()> declare(CLI::App& group) {
  // Shared ownership lets the returned reader outlive this call, while the option bindings below
  // take references into the same record.
  auto p = std::make_shared<Parsed>();

  auto* add = opt::command(group, "add", "Log a work item");
  opt::required_text(*add, "issue_id", p->add.issue_id, "");
  opt::u32(*add, "minutes", p->add_minutes, "")->required();
  opt::texts(*add, "description", p->add.description, "")->required();
  opt::flag(*add, "--json", p->add.json, kEnvelope);

  auto* check = opt::command(group, "check", "List issues with no work logged today (or `--date`)");
  opt::text(*check, "--date", p->check.date, "Date to check (YYYY-MM-DD, UTC). Defaults to today");
  opt::flag(*check, "--json", p->check.json, "Emit JSON instead of a marker-list");

  auto* list = opt::command(group, "list", "Show work-item history for a single issue");
  opt::required_text(*list, "issue_id", p->list.issue_id, "");
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");

  auto* del = opt::command(group, "delete", "Delete a work item by id");
  opt::required_text(*del, "issue_id", p->del.issue_id, "");
  opt::required_text(*del, "work_id", p->del.work_id, "");
  opt::flag(*del, "-y,--yes", p->del.yes, "Skip the confirmation prompt");
  opt::flag(*del, "--json", p->del.json, kEnvelope);

  opt::Arms<WorkCommand> arms{{add,
                               [p] {
                                 // Works on a copy, so the shared record is left unchanged and
                                 // only the copy gets its minutes.
                                 auto a = p->add;
                                 a.minutes = opt::required_value(p->add_minutes, "minutes");
                                 return WorkCommand{a};
                               }},
                              {check, opt::copy_of<WorkCommand>(p, &Parsed::check)},
                              {list, opt::copy_of<WorkCommand>(p, &Parsed::list)},
                              {del, opt::copy_of<WorkCommand>(p, &Parsed::del)}};
  return opt::group_reader<WorkCommand>(group, std::move(arms));
}

}  // namespace vel::commands::work
