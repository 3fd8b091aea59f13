/*
 * Checks how newOpenStackClient turns a configuration and an environment into a client: the
 * in-memory mock, a real client, or an error text. Each test starts from defaults(), changes the
 * mode, the auth method or the names of the variables, and hands over the environment as a
 * function built by lookup(), so no test sets a process variable. The first test covers the choice
 * of the mock, the second the order in which real mode reports missing settings, and the third a
 * successful real client against the in-process fake cloud.
 */
#include "cmd/tolvane/cloud.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "internal/openstack/client.h"
#include "internal/openstack/fakecloud/fake_cloud.h"
#include "internal/openstack/mock_client.h"
#include "internal/platform/free_port_testutil.h"

namespace tolvane {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by copy, so a temporary such as lookup({}) stays valid inside the returned
// function. An absent name gives an empty string, which makes unset and set-to-empty look the same
// to the caller.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The record with the loader's defaults filled in.
config::Tolvane defaults() {
  // The fields ending in Env hold names of variables, not their values; the error texts expected
  // below quote these names.
  config::Tolvane cfg;
  auto& os = cfg.OpenStack;
  os.Mode = "mock";
  os.AuthMethod = "token";
  os.AuthURLEnv = "OS_AUTH_URL";
  os.ProjectIDEnv = "OS_PROJECT_ID";
  os.RegionEnv = "OS_REGION_NAME";
  os.InterfaceEnv = "OS_INTERFACE";
  os.TokenEnv = "OS_TOKEN";
  os.UsernameEnv = "OS_USERNAME";
  os.UserDomainNameEnv = "OS_USER_DOMAIN_NAME";
  os.PasswordEnv = "OS_PASSWORD";
  os.ListPageSize = 200;
  os.RequestTimeoutSeconds = 60;
  // Differs from both retry counts the real-mode test expects (7 and 0), so a case whose own value
  // was not applied would fail.
  os.ListPageRetries = 5;
  return cfg;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // The port is only found free, not reserved. The check is EXPECT because a fatal gtest assertion
  // needs a function returning void; on failure the caller goes on with port 0 in a test already
  // marked failed.
  const int port = platform::FreeLoopbackPort();
  EXPECT_NE(port, 0) << "no free loopback port";
  return port;
}

// The mode is compared exactly, without trimming or case folding: "Real" and " real" both give the
// mock, with no error.
TEST(OpenStackClientChoice, EveryModeButExactlyRealIsTheSeededMock) {
  for (const char* mode : {"mock", "Real", "REAL", " real", "real ", "", "anything"}) {
    SCOPED_TRACE(std::string("mode=") + mode);
    auto cfg = defaults();
    cfg.OpenStack.Mode = mode;
    cfg.OpenStack.AuthMethod = "bogus";  // would fail in mode real
    // The first address is repeated to show that the mock drops no duplicates: three entries give
    // mock-fip-0, mock-fip-1 and mock-fip-2.
    cfg.IPAddresses = {"127.0.0.10", "127.0.0.11", "127.0.0.10"};
    auto client = newOpenStackClient(platform::Context::Background(), cfg, nullptr, lookup({}));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto mock = std::dynamic_pointer_cast<openstack::MockClient>(*client);
    ASSERT_NE(mock, nullptr);
    auto records = mock->Records();
    // Fatal, because the loop below indexes three records.
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(records[i].ID, "mock-fip-" + std::to_string(i));
      EXPECT_EQ(records[i].Address, cfg.IPAddresses[i]);
      EXPECT_EQ(records[i].ProjectID, "mock-project");
      EXPECT_EQ(records[i].PortID, "");
    }
    // An address listed twice is found under its later position.
    EXPECT_EQ(mock->IDOfAddress("127.0.0.10"), "mock-fip-2");
  }
}

// The order pinned here is credentials first, then the user domain in password mode, then URL and
// project together, and last the client's own authentication. Several cases leave out more than
// one setting to show which is reported: with an empty environment and method "token", the token
// error wins over the missing URL.
TEST(OpenStackClientChoice, RealModeChecksItsSettingsInOrder) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v3";
  struct Case {
    const char* name;
    std::string method;
    Env env;
    std::string want;  // the whole error text, or its start when wantPrefix
    bool wantPrefix = false;
    // Left empty by most cases and then skipped; otherwise it renames variables after the defaults
    // are filled in. The environment still holds the default name, so an error naming MY_TOKEN
    // while OS_TOKEN is set proves there is no fallback.
    std::function<void(config::OpenStackConfig&)> tweak = {};
  };
  const Case cases[] = {
      {"token missing", "token", {{"OS_AUTH_URL", url}, {"OS_PROJECT_ID", "p"}},
       "openstack.auth_method=token requires OS_TOKEN to be set in the environment"},
      {"empty method counts as token", "", {},
       "openstack.auth_method=token requires OS_TOKEN to be set in the environment"},
      {"token missing is reported before the URL", "token", {},
       "openstack.auth_method=token requires OS_TOKEN to be set in the environment"},
      {"token variable named by the file", "token", {{"OS_TOKEN", "t"}},
       "openstack.auth_method=token requires MY_TOKEN to be set in the environment", false,
       [](config::OpenStackConfig& os) { os.TokenEnv = "MY_TOKEN"; }},
      {"method spelled with a capital", "Token", {},
       "openstack.auth_method: unknown value \"Token\" (expected \"token\" or \"password\")"},
      {"method with a quote", "pass\"word", {},
       "openstack.auth_method: unknown value \"pass\\\"word\" (expected \"token\" or \"password\")"},
      {"password missing", "password", {{"OS_USERNAME", "u"}, {"OS_AUTH_URL", url}, {"OS_PROJECT_ID", "p"}},
       "openstack.auth_method=password requires OS_USERNAME and OS_PASSWORD to be set in the environment"},
      {"user missing", "password", {{"OS_PASSWORD", "pw"}},
       "openstack.auth_method=password requires MY_USER and MY_PASS to be set in the environment", false,
       [](config::OpenStackConfig& os) {
         // Both names change, so the OS_PASSWORD in the environment no longer counts and the
         // message must carry both new names.
         os.UsernameEnv = "MY_USER";
         os.PasswordEnv = "MY_PASS";
       }},
      {"password mode without a user domain", "password", {{"OS_USERNAME", "u"}, {"OS_PASSWORD", "pw"}},
       "openstack.auth_method=password requires OS_USER_DOMAIN_NAME (named by openstack.user_domain_name_env) to be "
       "set in the environment to the domain of user u, e.g. Default"},
      {"user domain variable named by the file", "password",
       {{"OS_USERNAME", "u"}, {"OS_PASSWORD", "pw"}, {"OS_USER_DOMAIN_NAME", "Default"}},
       "openstack.auth_method=password requires MY_DOMAIN (named by openstack.user_domain_name_env) to be set in "
       "the environment to the domain of user u, e.g. Default",
       false, [](config::OpenStackConfig& os) { os.UserDomainNameEnv = "MY_DOMAIN"; }},
      {"password mode without URL", "password",
       {{"OS_USERNAME", "u"}, {"OS_PASSWORD", "pw"}, {"OS_USER_DOMAIN_NAME", "Default"}},
       "openstack.mode=real requires OS_AUTH_URL and OS_PROJECT_ID to be set in the environment"},
      {"project missing", "token", {{"OS_TOKEN", "t"}, {"OS_AUTH_URL", url}},
       "openstack.mode=real requires OS_AUTH_URL and OS_PROJECT_ID to be set in the environment"},
      {"URL missing", "token", {{"OS_TOKEN", "t"}, {"OS_PROJECT_ID", "p"}},
       "openstack.mode=real requires OS_AUTH_URL and OS_PROJECT_ID to be set in the environment"},
      {"the client's own failure comes back as it is", "token",
       {{"OS_TOKEN", "t"}, {"OS_AUTH_URL", url}, {"OS_PROJECT_ID", "p"}}, "openstack: authenticate: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = defaults();
    cfg.OpenStack.Mode = "real";
    cfg.OpenStack.AuthMethod = c.method;
    if (c.tweak) c.tweak(cfg.OpenStack);
    auto client = newOpenStackClient(platform::Context::Background(), cfg, nullptr, lookup(c.env));
    ASSERT_FALSE(client.has_value());
    // Only the last case matches a prefix: it passes every settings check and fails on the closed
    // port, and the wording after the prefix is left open.
    if (c.wantPrefix) {
      EXPECT_TRUE(client.error().text().starts_with(c.want)) << client.error().text();
    } else {
      EXPECT_EQ(client.error().text(), c.want);
    }
  }
}

// The environment carries a token and a password login at once, so the auth method alone decides
// which is used.
TEST(OpenStackClientChoice, RealModeBuildsTheClientFromTheEnvironment) {
  openstack::fakecloud::FakeCloud cloud;
  struct Case {
    const char* name;
    std::string method;
    int64_t retries;
    int wantRetries;
  };
  const Case cases[] = {
      {"token", "token", 7, 7},
      {"password", "password", 0, 0},
      {"negative retries count as none", "token", -3, 0},
      {"negative retries from the file count as none", "token", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = defaults();
    // The case's name selects this branch: renaming it without "from the file" would silently stop
    // testing the loader.
    if (std::string(c.name).find("from the file") != std::string::npos) {
      // As written in the file: the loader keeps it, the client counts 0.
      const std::string path = ::testing::TempDir() + "tolvane-retries-" + std::to_string(::getpid()) + ".yaml";
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before it is loaded. The process id in the path keeps parallel runs apart.
      std::ofstream(path) << "openstack: {list_page_retries: " << c.retries << "}\n";
      auto loaded = config::LoadTolvane(path);
      // Removed before the assertions, so a failed load leaves no file behind.
      std::remove(path.c_str());
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
      ASSERT_EQ(loaded->OpenStack.ListPageRetries, c.retries);
      // Replaces the whole record, defaults() included, so mode and method must be set after this
      // branch. The variable names then come from the loader.
      cfg = *loaded;
    } else {
      cfg.OpenStack.ListPageRetries = c.retries;
    }
    cfg.OpenStack.Mode = "real";
    cfg.OpenStack.AuthMethod = c.method;
    Env env{{"OS_AUTH_URL", cloud.IdentityURL()},
            {"OS_PROJECT_ID", "fake-project"},
            {"OS_REGION_NAME", "RegionTwo"},
            {"OS_INTERFACE", "internal"},
            {"OS_TOKEN", cloud.IssueToken()},
            {"OS_USERNAME", "fake-user"},
            {"OS_PASSWORD", "fake-password"},
            {"OS_USER_DOMAIN_NAME", "Default"}};
    auto client = newOpenStackClient(platform::Context::Background(), cfg, nullptr, lookup(env));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto real = std::dynamic_pointer_cast<openstack::Client>(*client);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(real->ListPageRetries(), c.wantRetries);
    EXPECT_EQ(real->Scope().ProjectID, "fake-project");
    EXPECT_EQ(real->Scope().Region, "RegionTwo");
    // Region and interface together select the endpoint, and the client's form of it ends in a
    // slash that the fake cloud's URL lacks.
    EXPECT_EQ(real->Endpoint(), cloud.EndpointURL("internal", "RegionTwo") + "/");
  }
}

}  // namespace
}  // namespace tolvane
