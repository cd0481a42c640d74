#include "address.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* address;
  const char* shown;
  bool has_password;
  const char* why;
};

const Case k_cases[] = {
    {"https://gitlab.example.com/group/playbooks.git", "https://gitlab.example.com/group/playbooks.git", false,
     "no user"},
    {"https://oauth2@gitlab.example.com/group/playbooks.git", "https://oauth2@gitlab.example.com/group/playbooks.git",
     false, "a user name alone"},
    {"https://oauth2:glpat-x1@gitlab.example.com/group/playbooks.git",
     "https://oauth2:***@gitlab.example.com/group/playbooks.git", true, "user and password"},
    {"https://:glpat-x1@gitlab.example.com/g.git", "https://:***@gitlab.example.com/g.git", true,
     "password without a user"},
    {"https://oauth2:@gitlab.example.com/g.git", "https://oauth2:@gitlab.example.com/g.git", false,
     "empty password: nothing to hide"},
    {"https://admin:S3cret@127.0.0.1:8200", "https://admin:***@127.0.0.1:8200", true, "port after the host"},
    {"https://127.0.0.1:8200/v1", "https://127.0.0.1:8200/v1", false, "port alone is no password"},
    {"https://admin@127.0.0.1:8200", "https://admin@127.0.0.1:8200", false, "user and port"},
    {"https://admin:S3cret@[::1]:8200/", "https://admin:***@[::1]:8200/", true, "IPv6 host"},
    {"https://[fe80::1%25eth0]:8200/", "https://[fe80::1%25eth0]:8200/", false, "IPv6 host, no user"},
    {"https://admin@[::1]:8200/", "https://admin@[::1]:8200/", false, "IPv6 host, user alone"},
    {"https://us%3Aer:p%40ss%3Aw@host/x", "https://us%3A***@host/x", true,
     "an encoded ':' separates once decoded; an encoded '@' ends nothing"},
    {"https://oauth2%3Aglpat-x1@host/x", "https://oauth2%3A***@host/x", true,
     "a password behind an encoded ':' is a password: Git would record it in .git/config"},
    {"https://oauth2%3aglpat-x1@host/x", "https://oauth2%3a***@host/x", true, "the encoding in lower case"},
    {"https://oauth2%3A@host/x", "https://oauth2%3A@host/x", false, "an encoded ':' before nothing"},
    {"https://oau%2Fth2@host/x", "https://oau%2Fth2@host/x", false, "another encoded character in a user name"},
    {"https://u:p@ss@host/x", "https://u:***@host/x", true, "unencoded '@' stays inside the password"},
    {"https://host/group/a:b@c.git", "https://host/group/a:b@c.git", false, "'@' and ':' in the path"},
    {"https://u:pw@host/group/a:b@c.git", "https://u:***@host/group/a:b@c.git", true,
     "password, and '@' in the path"},
    {"https://host?ref=a:b@c", "https://host?ref=a:b@c", false, "'@' in the query"},
    {"https://host#a:b@c", "https://host#a:b@c", false, "'@' in the fragment"},
    {"HTTP://u:pw@host", "HTTP://u:***@host", true, "scheme in capitals"},
    {"admin:S3cret@127.0.0.1:8200", "admin:***@127.0.0.1:8200", true, "no scheme"},
    {"127.0.0.1:8200", "127.0.0.1:8200", false, "no scheme, host and port"},
    {"git@gitlab.example.com:group/playbooks.git", "git@gitlab.example.com:group/playbooks.git", false,
     "scp-like address"},
    {"host/path?next=https://u:pw@other", "host/path?next=https://u:pw@other", false,
     "no scheme: a '://' in the query is not the start"},
    {"", "", false, "empty"},
};

TEST(Address, PasswordShownAsStarsAndDetected) {
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(redact_address(c.address), c.shown);
    EXPECT_EQ(address_has_password(c.address), c.has_password);
  }
}

TEST(Address, EveryAddressInFreeTextRedacted) {
  struct TextCase {
    const char* text;
    const char* want;
    const char* why;
  };
  const TextCase cases[] = {
      {"fatal: unable to access 'https://u:pw@h/x.git/': The requested URL returned error: 403",
       "fatal: unable to access 'https://u:***@h/x.git/': The requested URL returned error: 403", "quoted"},
      {"from https://a:1@h1 to http://b:2@[::1]:80/p and https://c@h3",
       "from https://a:***@h1 to http://b:***@[::1]:80/p and https://c@h3", "several, one without password"},
      {"redirect to <https://u:pw@h>", "redirect to <https://u:***@h>", "angle brackets"},
      {"user:pw@host without scheme", "user:pw@host without scheme", "only scheme:// addresses in text"},
      {"ends with https://", "ends with https://", "empty authority at the end"},
      {"https://u:pw@h/a https://h/b:c@d", "https://u:***@h/a https://h/b:c@d", "'@' in a path"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(redact_addresses(c.text), c.want);
  }
}

TEST(AddressScheme, LowerCaseOrNone) {
  struct SchemeCase {
    const char* address;
    const char* want;
    const char* why;
  };
  const SchemeCase cases[] = {
      {"https://h/x.git", "https", "plain"},
      {"HTTPS://h/x.git", "https", "schemes compare without regard to case"},
      {"Http://127.0.0.1:8200", "http", "mixed case"},
      {"git+ssh://h/x", "git+ssh", "'+' inside a scheme"},
      {"127.0.0.1:8200", "", "host and port"},
      {"h/p?next=https://x", "", "a '://' in the query"},
      {"1http://h", "", "a scheme starts with a letter"},
      {"https:/h", "", "one slash"},
  };
  for (const SchemeCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(address_scheme(c.address), c.want);
  }
}

TEST(AddressHost, AsWrittenAndAsCompared) {
  struct HostCase {
    const char* address;
    const char* host;       // as written, for Git's credential request
    const char* server;     // as compared
    const char* compared;   // the whole address as compared
    const char* why;
  };
  const HostCase cases[] = {
      {"https://git.example/g/x.git", "git.example", "git.example", "https://git.example/g/x.git", "plain"},
      {"https://u:pw@Git.Example:8443/G/X.git", "Git.Example:8443", "git.example:8443",
       "https://git.example:8443/G/X.git", "user information out, host lowered, path as written"},
      {"https://git.example:443/x.git", "git.example:443", "git.example", "https://git.example/x.git",
       "https's own port"},
      {"http://git.example:80?q", "git.example:80", "git.example", "http://git.example?q", "http's own port, a query"},
      {"http://git.example:443/x", "git.example:443", "git.example:443", "http://git.example:443/x",
       "443 is not http's port"},
      {"HTTPS://Git.Example:443/x", "Git.Example:443", "git.example", "HTTPS://git.example/x",
       "the scheme stays as written, its port is still https's"},
      {"https://u@[FE80::1]:443/x", "[FE80::1]:443", "[fe80::1]", "https://[fe80::1]/x", "IPv6 literal"},
      {"https://[::1]:8443", "[::1]:8443", "[::1]:8443", "https://[::1]:8443", "IPv6 literal, another port"},
      {"ssh://git@Git.Example:22/x", "Git.Example:22", "git.example:22", "ssh://git.example:22/x",
       "no own port known for ssh"},
      {"https://", "", "", "https://", "no authority"},
      {"/srv/Repos/x.git", "", "", "/srv/Repos/x.git", "a path stays as it stands"},
      {"git@Git.Example:G/x.git", "", "", "git@Git.Example:G/x.git", "so does a scp-like address"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.address);
    EXPECT_EQ(address_host(c.address), c.host);
    EXPECT_EQ(address_server(c.address), c.server);
    EXPECT_EQ(address_for_comparing(c.address), c.compared);
  }
}

TEST(AddressWithoutUserInfo, KeepsTheRestAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:pw@Git.Example:8443/G/x.git", "https://Git.Example:8443/G/x.git"},
      {"https://oauth2@git.example/x.git?a@b", "https://git.example/x.git?a@b"},
      {"https://a@b:p@c@git.example/x", "https://git.example/x"},
      {"https://git.example/x.git", "https://git.example/x.git"},
      {"/srv/x.git", "/srv/x.git"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(address_without_user_info(address), want) << address;
}

}  // namespace
