/*
 * Turns the openstack section of the configuration, which holds the names of environment variables
 * and not their values, into a client behind the FloatingIPClient interface. Values are read
 * through the env argument, so a caller can supply a lookup other than the process environment.
 * logStart and newOpenStackClient each compare the mode with kModeReal on their own, so a change
 * to one test must be made in the other, or the log would name a cloud that is not in use. For the
 * real cloud, settings are checked before NewClient is called.
 */
#include "cmd/tolvane/cloud.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "internal/openstack/client.h"
#include "internal/openstack/mock_client.h"
#include "internal/platform/duration.h"
#include "internal/platform/http_client.h"
#include "internal/platform/quote.h"

namespace tolvane {

using platform::Errorf;
using platform::Fail;
using platform::Result;

std::string processEnv(const std::string& name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined. A
  // variable set to nothing also comes back as "", so callers can test only for empty.
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

void logStart(platform::Logger& log, const std::string& configPath, const config::Tolvane& cfg, const EnvLookup& env) {
  using platform::Attr;
  const config::OpenStackConfig& os = cfg.OpenStack;
  std::vector<platform::Attr> attrs{Attr("config", configPath)};
  if (os.Mode == kModeReal) {
    attrs.push_back(Attr("cloud", "real"));
    // A URL can carry user:password@ before its host, so that part is cut before logging.
    attrs.push_back(Attr("auth_url", platform::URLWithoutUserinfo(env(os.AuthURLEnv))));
    attrs.push_back(Attr("project_id", env(os.ProjectIDEnv)));
  } else {
    attrs.push_back(Attr("cloud", "in-memory"));
  }
  attrs.push_back(Attr("database", cfg.Database.Path));
  attrs.push_back(Attr("addr", cfg.Server.ListenAddr));
  log.Log(platform::Level::Info, "starting", attrs);
  // The comparison is case-sensitive: "Real" logs cloud=in-memory above, then warns here. An empty
  // mode warns too.
  if (os.Mode != kModeReal && os.Mode != kModeMock) {
    log.Warn(fmt::format("unknown openstack.mode: the in-memory cloud is used, not the OpenStack project; "
                         "write {} for the project, {} for the in-memory cloud",
                         kModeReal, kModeMock),
             {Attr("mode", os.Mode)});
  }
}

Result<std::shared_ptr<openstack::FloatingIPClient>> newOpenStackClient(const platform::ContextPtr& ctx,
                                                                         const config::Tolvane& cfg,
                                                                         std::shared_ptr<platform::Logger> log,
                                                                         const EnvLookup& env) {
  if (cfg.OpenStack.Mode == kModeReal) return newRealOpenStackClient(ctx, cfg, std::move(log), env);
  auto mock = std::make_shared<openstack::MockClient>();
  // Seeding comes before the pointer is converted to the interface type returned below.
  mock->SeedAddresses(cfg.IPAddresses, openstack::kMockProjectID);
  return std::shared_ptr<openstack::FloatingIPClient>(std::move(mock));
}

Result<std::shared_ptr<openstack::FloatingIPClient>> newRealOpenStackClient(const platform::ContextPtr& ctx,
                                                                             const config::Tolvane& cfg,
                                                                             std::shared_ptr<platform::Logger> log,
                                                                             const EnvLookup& env) {
  const config::OpenStackConfig& os = cfg.OpenStack;
  openstack::ClientConfig cc;
  cc.AuthURL = env(os.AuthURLEnv);
  cc.ProjectID = env(os.ProjectIDEnv);
  cc.Region = env(os.RegionEnv);
  cc.Interface = env(os.InterfaceEnv);
  // A negative setting becomes 0 before the conversion to a duration.
  cc.RequestTimeout = platform::CappedSeconds(std::max<int64_t>(os.RequestTimeoutSeconds, 0));
  // The clamp runs on 64 bits, before the cast narrows the value: 3000000000 becomes 2147483647
  // and -1 becomes 0.
  cc.ListPageRetries =
      static_cast<int>(std::clamp<int64_t>(os.ListPageRetries, 0, std::numeric_limits<int>::max()));

  // An empty method means token; the full word is stored, so the client gets an explicit method.
  if (os.AuthMethod.empty() || os.AuthMethod == openstack::AuthMethodToken) {
    cc.Method = std::string(openstack::AuthMethodToken);
    cc.Token = env(os.TokenEnv);
    if (cc.Token.empty()) {
      return Fail(Errorf("openstack.auth_method=token requires {} to be set in the environment", os.TokenEnv));
    }
  } else if (os.AuthMethod == openstack::AuthMethodPassword) {
    cc.Method = std::string(openstack::AuthMethodPassword);
    cc.Username = env(os.UsernameEnv);
    cc.Password = env(os.PasswordEnv);
    cc.UserDomainName = env(os.UserDomainNameEnv);
    if (cc.Username.empty() || cc.Password.empty()) {
      return Fail(Errorf("openstack.auth_method=password requires {} and {} to be set in the environment",
                         os.UsernameEnv, os.PasswordEnv));
    }
    // Tested apart from the name and password so that the message can quote the user, known to be
    // non-empty by now.
    if (cc.UserDomainName.empty()) {
      return Fail(Errorf("openstack.auth_method=password requires {} (named by openstack.user_domain_name_env) to "
                         "be set in the environment to the domain of user {}, e.g. Default",
                         os.UserDomainNameEnv, cc.Username));
    }
  } else {
    return Fail(Errorf("openstack.auth_method: unknown value {} (expected \"token\" or \"password\")",
                       platform::Quote(os.AuthMethod)));
  }
  // Region and interface are not tested: either may reach the client empty.
  if (cc.AuthURL.empty() || cc.ProjectID.empty()) {
    return Fail(Errorf("openstack.mode=real requires {} and {} to be set in the environment", os.AuthURLEnv,
                       os.ProjectIDEnv));
  }

  auto client = openstack::NewClient(ctx, cc, std::move(log));
  if (!client) return Fail(std::move(client.error()));
  return std::shared_ptr<openstack::FloatingIPClient>(std::move(*client));
}

}  // namespace tolvane
