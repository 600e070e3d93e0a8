#include "velmora_client/url.hpp"

#include <gtest/gtest.h>

namespace {

using velmora_client::client::redact_url;
using velmora_client::client::resolve_youtrack_url;

TEST(ResolveYoutrackUrl, JoinsLinksToTheBaseUrl) {
  struct Case {
    const char* base;
    const char* link;
    const char* expected;
  };
  const Case cases[] = {
      {"https://yt.example.com:8443/tracker/", "https://cdn.example.com/f?sign=1",
       "https://cdn.example.com/f?sign=1"},
      {"https://yt.example.com:8443/tracker/", "http://other/x", "http://other/x"},
      {"https://yt.example.com:8443/tracker/", "HTTPS://other/x",
       "https://yt.example.com:8443/tracker/HTTPS://other/x"},
      {"https://yt.example.com:8443/tracker/", "/tracker/api/files/7",
       "https://yt.example.com:8443/tracker/api/files/7"},
      {"https://yt.example.com:8443/tracker/", "api/files/7",
       "https://yt.example.com:8443/tracker/api/files/7"},
      {"https://yt.example.com:8443/tracker/", "/tracker", "https://yt.example.com:8443/tracker"},
      {"https://yt.example.com:8443/tracker/", "/trackerX/a",
       "https://yt.example.com:8443/tracker/trackerX/a"},
      {"https://yt.example.com:8443/tracker/", "", "https://yt.example.com:8443/tracker/"},
      // Default ports, user names, queries and fragments are not part of the origin.
      {"https://bob:pw@YT.Example.com:443/tracker?x=1#f", "a", "https://yt.example.com/tracker/a"},
      {"http://yt.example.com:80", "/api/files/1?sign=2", "http://yt.example.com/api/files/1?sign=2"},
      {"http://yt.example.com/", "files/1", "http://yt.example.com/files/1"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080/"},
      // Not an http(s) URL: plain text joining.
      {"yt.example.com/tracker", "api/files/1", "yt.example.com/tracker/api/files/1"},
      {"", "x", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_youtrack_url(c.base, c.link), c.expected) << c.base << " + " << c.link;
  }
}

TEST(RedactUrl, HidesUserAndPasswordOnly) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://alice:s3cret@yt.example.com/api?x=a@b", "https://***@yt.example.com/api?x=a@b"},
      {"http://token@host:8080", "http://***@host:8080"},
      {"https://yt.example.com/api/users/me@x", "https://yt.example.com/api/users/me@x"},
      {"/api/issues", "/api/issues"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.expected);
}

}  // namespace
