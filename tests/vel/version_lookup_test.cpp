// The version-list lookup and the plain GET helper against the fake registry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "support/error_chain.hpp"
#include "support/fake_registry.hpp"
#include "vel/commands/version/http_get.hpp"
#include "vel/commands/version/registry.hpp"

namespace vel::commands::version {
namespace {

using velmora::testing::chain_of;
using velmora::testing::FakeRegistry;
using velmora::testing::HttpResponse;

TEST(VersionLookupTest, FetchesTheHighestVersionOfThePackage) {
  FakeRegistry registry;
  registry.list("velmora-cli", "v0.11.0");
  registry.list("velmora-cli", "0.12.0-rc.1");
  registry.list("velmora-cli", "latest");
  registry.list("velmora-cli-extra", "9.0.0");
  // Other package names and tags that are not versions are ignored, and 0.12.0-rc.1 beats 0.11.0
  // on its core; the doubled slash on the base is tolerated.
  EXPECT_EQ(fetch_latest_version(registry.base_url() + "//")->to_string(), "0.12.0-rc.1");
  const auto requests = registry.server().requests();
  // Exactly one request is made, to the list endpoint built from the base, and it carries no
  // Authorization header.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/packages/quillfen?type=generic&q=velmora-cli");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

TEST(VersionLookupTest, WrapsEachFailureWithItsStep) {
  FakeRegistry registry;
  const std::string list_url =
      registry.server().origin() + "/api/v1/packages/quillfen?type=generic&q=velmora-cli";
  // The three scripted responses go to the three calls below in order: a server error, a JSON
  // object where an array is expected, and a dropped connection.
  registry.server().script("GET", registry.list_path(),
                           {HttpResponse::text(500, "oops"),
                            HttpResponse::json(200, {{"name", "velmora-cli"}}), HttpResponse::dropped()});

  // Each failure comes back as a chain whose outer message names the step and URL and whose inner
  // message gives the cause.
  EXPECT_EQ(chain_of([&] { fetch_latest_version(registry.base_url()); }),
            (std::vector<std::string>{"version list " + list_url,
                                      "HTTP status 500 Internal Server Error for url (" + list_url + ")"}));
  EXPECT_EQ(chain_of([&] { fetch_latest_version(registry.base_url()); }),
            (std::vector<std::string>{"parse version list from " + list_url,
                                      "invalid type: object, expected a sequence"}));
  const auto dropped = chain_of([&] { fetch_latest_version(registry.base_url()); });
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0], "GET " + list_url);
  // Only the start of the transport cause is pinned; the rest of its text is not.
  EXPECT_THAT(dropped[1], ::testing::StartsWith("error sending request for url (" + list_url + "): "));
}

TEST(VersionLookupTest, GetGivesUpAfterItsTimeLimit) {
  FakeRegistry registry;
  // The reply is held back five seconds while the total limit is one, so http_get must throw
  // TransportError; the four-second bound leaves slack for a slow machine.
  registry.server().script("GET", registry.list_path(),
                           {HttpResponse::json(200, {}).after(std::chrono::seconds(5))});
  GetLimits limits;
  limits.total = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(http_get(build_version_list_url(registry.base_url()), limits), TransportError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

}  // namespace
}  // namespace vel::commands::version
