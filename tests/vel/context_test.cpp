// The default client factory of the command context.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_chain.hpp"
#include "vel/context.hpp"
#include "velmora_client/client.hpp"

namespace {

using velmora::testing::chain_of;
using velmora_config::Config;

TEST(ClientFactory, NeedsBothUrlAndTokenUntrimmed) {
  const std::vector<std::string> refused{"url and token must be set; run 'vel auth login --base-url <url>'"};
  Config c;
  c.url = "https://yt.example.com/";
  EXPECT_EQ(chain_of([&] { vel::make_client(c); }), refused);
  c.token.assign("perm:x");
  EXPECT_EQ(vel::make_client(c)->base_url(), "https://yt.example.com");
  c.url.clear();
  EXPECT_EQ(chain_of([&] { vel::make_client(c); }), refused);
  c.url = " ";  // not trimmed: a blank URL is still a URL here
  EXPECT_EQ(vel::make_client(c)->base_url(), " ");
}

}  // namespace
