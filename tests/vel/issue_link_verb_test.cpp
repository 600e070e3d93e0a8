/*
 * Tests resolve_link_verb, which maps a requested link type to the verb a fixed list of link types
 * offers. The request is trimmed and first matched against each type's outward and inward verbs,
 * folding ASCII case only. Failing that, it is matched against type names, which give the outward
 * verb, or the lower-cased name when that verb is empty or absent. Failures raise velmora::Error,
 * which error_of turns into a plain message.
 */
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "vel/commands/issue/link.hpp"

namespace vel::commands::issue::link {
namespace {

using velmora_client::models::IssueLinkType;

// Builds a link type with source_to_target as the outward verb and target_to_source as the inward
// one.
IssueLinkType type(std::string name, std::optional<std::string> outward, std::optional<std::string> inward) {
  IssueLinkType t;
  t.name = std::move(name);
  t.source_to_target = std::move(outward);
  t.target_to_source = std::move(inward);
  return t;
}

// The last three types cover an empty outward verb, a type with no verbs at all, and a name that
// equals another type's verb.
const std::vector<IssueLinkType> kTypes = {
    type("Relates", "relates to", "relates to"),
    type("Depend", "depends on", "is required for"),
    type("Subtask", "parent for", "subtask of"),
    type("Duplicate", "duplicates", "is duplicated by"),
    type("Schön", "", std::nullopt),
    type("Ärger", std::nullopt, std::nullopt),
    type("Depends On", "Name Shadowed", std::nullopt),
};

// Returns the exception message, or "(no error)" when resolution succeeds.
std::string error_of(std::string_view requested, const std::vector<IssueLinkType>& types) {
  try {
    resolve_link_verb(requested, types);
  } catch (const velmora::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ResolveLinkVerb, FindsVerbsThenTypeNames) {
  struct Case {
    std::string requested;
    std::string verb;
  };
  const Case cases[] = {
      {"relates", "relates to"},               // no verb is "relates": the type name decides
      {"DEPENDS ON", "depends on"},            // the tracker's own spelling comes back
      {"is required for", "is required for"},  // inward verbs are accepted
      {"  subtask of\t", "subtask of"},        // trimmed
      {"SUBTASK", "parent for"},               // a name gives the outward verb
      {"schön", "schön"},                      // name with an empty outward verb: the name lower-cased
      {"ÄRGER", "ärger"},                      // full lower-casing of the name
      {"depends on", "depends on"},            // a verb wins over a later type's name
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_link_verb(c.requested, kTypes), c.verb) << c.requested;
}

// Case folding touches only ASCII letters, so the capital umlaut does not match the lower-case one
// in the "Schön" name, and the lookup fails.
TEST(ResolveLinkVerb, FoldsAsciiLettersOnly) {
  EXPECT_EQ(error_of("SCHÖN", kTypes).rfind("link type 'SCHÖN' not found", 0), 0u);
}

// When two types share a verb up to ASCII case, the earlier type wins and its own spelling is
// returned.
TEST(ResolveLinkVerb, FirstTypeWinsASharedVerb) {
  const std::vector<IssueLinkType> types = {type("A", "blocks", "x"), type("B", "Blocks", "y")};
  EXPECT_EQ(resolve_link_verb("BLOCKS", types), "blocks");
}

// Blank input is rejected before any lookup. The not-found message quotes the request untrimmed.
// It then lists outward verbs sorted byte-wise, so "Name Shadowed" precedes lower-case verbs.
// Empty or absent outward verbs are left out, and "(none)" is printed when nothing remains.
TEST(ResolveLinkVerb, Failures) {
  EXPECT_EQ(error_of(" \t", kTypes), "link type must not be empty");
  EXPECT_EQ(
      error_of(" nope ", kTypes),
      "link type ' nope ' not found; available: Name Shadowed, depends on, duplicates, parent for, relates to");
  EXPECT_EQ(error_of("x", {type("Only", std::nullopt, "inward"), type("Empty", "", std::nullopt)}),
            "link type 'x' not found; available: (none)");
  EXPECT_EQ(error_of("x", {}), "link type 'x' not found; available: (none)");
}

}  // namespace
}  // namespace vel::commands::issue::link
