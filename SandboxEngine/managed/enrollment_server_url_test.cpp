// What a typed control-plane address names: the server to enrol with, the
// built-in one for an empty text, or a refusal that quotes what was typed.

#include "SandboxEngine/managed/enrollment_server_url.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(EnrollmentServerURL, NamesTheTypedServerOrRefusesTheText) {
  struct Row {
    const char* typed;
    std::optional<std::string> url;  // absent: the built-in server
  } accepted[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"manage.corp.example", "https://manage.corp.example"},
      {"  localhost:8443/api\t", "https://localhost:8443/api"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"[::1]", "https://[::1]"},
      {"http://cp.example:8080/api", "http://cp.example:8080/api"},
      {"HTTPS://cp.example", "HTTPS://cp.example"},
      {"https.example.com/api", "https://https.example.com/api"},
      // A "//" after the first "/", and an "@" past the authority, are the path's and the query's.
      {"cp.example/a//b", "https://cp.example/a//b"},
      {"cp.example:8443/join?by=ada@acme.test", "https://cp.example:8443/join?by=ada@acme.test"},
      {"https://cp.example/p@q", "https://cp.example/p@q"},
  };
  for (const auto& row : accepted) {
    EXPECT_EQ(enrollmentServerURL(row.typed), row.url) << row.typed;
  }
  // A mistyped scheme is no host named "https" or whatever word stands before
  // "//"; nor is a port that is no number or 0. User information would send
  // the code to the host after the "@".
  for (const char* typed : {"https:/cp.example", "https//cp.example", "HTTP:/cp.example", "Https//cp.example/api",
                            "corp//cp.example", "//cp.example", "cp.example//api", "http:cp.example", "https:",
                            "cp.example:", "cp.example:port/api", "cp.example:80:90", "cp.example:0",
                            "cp.example:00/api", "https://cp.example:0/api", "cp.example@evil.example/api",
                            "ada@cp.example", "https://ada:secret@cp.example", "https://cp.example@evil.example?x",
                            "not a url", "ftp://cp.example", "https:///p", "http://"}) {
    try {
      auto url = enrollmentServerURL(typed);
      ADD_FAILURE() << typed << " was read as " << url.value_or("the built-in server");
    } catch (const EnrollmentServerURLError& refused) {
      EXPECT_EQ(refused.description(),
                std::string("\u201c") + typed +
                    "\u201d is not a server address; enter a host name such as manage.example.com or an https:// URL");
    }
  }
}

}  // namespace
}  // namespace halcyte
