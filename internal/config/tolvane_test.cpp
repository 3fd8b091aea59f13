/*
 * Pins down how LoadTolvane turns a YAML file into a Tolvane record: which defaults fill in, which
 * values survive as written, and how refusals are worded. Tests of good input go through load()
 * and compare records or single fields; tests of bad input call LoadTolvane directly, because the
 * file's path is usually part of the expected message. An opening of "read config" marks a file
 * that cannot be read, "parse config" bad YAML or a wrong type, and "config" a readable value that
 * is refused. The last test loads a real configuration file instead of text written on the spot.
 */
#include "internal/config/tolvane.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/config/config_testutil.h"

namespace config {
namespace {

using inbound::TLSCheck;

// The record an empty file gives.
Tolvane defaults() {
  // Validators, Sites, CheckTypes, Targets, Inbound and IPAddresses stay as constructed, so
  // comparing with this record also demands that the loader invents no entries for them.
  Tolvane c;
  c.Server.ListenAddr = ":8080";
  c.Database.Path = "tolvane.db";
  // Filled by position: ten texts in the order of the keys in the tests below, then page size 200,
  // request timeout 60 and page retries 5. Reordering fields of the same type in the struct would
  // still compile and silently shift these values.
  c.OpenStack = {"mock", "token", "OS_AUTH_URL", "OS_PROJECT_ID", "OS_REGION_NAME", "OS_INTERFACE", "OS_TOKEN",
                 "OS_USERNAME", "OS_USER_DOMAIN_NAME", "OS_PASSWORD", 200, 60, 5};
  // By position again: poll 5, self check 60, window 120, retries 3, lease 180, heartbeat 30,
  // settle 0, scan interval 0, scan timeout 1800. The two zeros are real values, not gaps. The set
  // must satisfy the lease rule tested below: 120 + 2 x 5 = 130, within 180.
  c.Orchestrator = {5, 60, 120, 3, 180, 30, 0, 0, 1800};
  c.Auth = {"TOLVANE_ADMIN_TOKEN", "TOLVANE_AGENT_TOKEN"};
  return c;
}

class LoadTolvaneTest : public testing::ConfigFileTest {
 protected:
  // For texts that must load: it hands back the record itself, so the error of a refused text is
  // not available to the caller. Tests that expect a refusal need LoadTolvane's own result.
  Tolvane load(const std::string& text) { return loadOK(LoadTolvane, text); }
};

TEST_F(LoadTolvaneTest, NothingGivenMeansEveryDefault) {
  // Besides an empty document in several spellings, the last text gives sections that are present
  // but null or empty. A null section must count as absent and not fail as a value that is no
  // mapping.
  for (const char* text : {"", "# only a comment\n", "null\n", "~", "---\n", "server:\norchestrator: ~\nauth: {}\n"}) {
    EXPECT_EQ(load(text), defaults()) << text;
  }
}

TEST_F(LoadTolvaneTest, ZeroOrEmptyTakesTheDefault) {
  // Writing a key with an empty text or 0 must equal leaving it out. For fip_settle_seconds and
  // fip_scan_interval_seconds the default is itself 0, so here they show just that 0 is accepted.
  // The -0 must read as plain zero and so become 1800.
  Tolvane got = load(R"(
server: {listen_addr: ""}
database: {path: ''}
openstack:
  mode: ""
  auth_method: ""
  auth_url_env: ""
  project_id_env: ""
  region_env: ""
  interface_env: ""
  token_env: ""
  username_env: ""
  user_domain_name_env: ""
  password_env: ""
  list_page_size: 0
  request_timeout_seconds: 0
  list_page_retries: 0
orchestrator:
  poll_interval_seconds: 0
  self_check_timeout_seconds: 0
  checking_window_seconds: 0
  max_retries: 0
  lease_ttl_seconds: 0
  heartbeat_timeout_seconds: 0
  fip_settle_seconds: 0
  fip_scan_interval_seconds: 0
  fip_scan_timeout_seconds: -0
auth: {admin_token_env: "", agent_token_env: ""}
)");
  EXPECT_EQ(got, defaults());
}

TEST_F(LoadTolvaneTest, EveryKeyReachesItsField) {
  // The numbers differ from one another within each section, so two keys wired to each other's
  // fields would show up. The lease breaks the run of 21 to 29 on purpose of the lease rule: it
  // needs at least 23 + 2 x 21 = 65, so 25 would be refused and 125 is used.
  Tolvane got = load(R"(
server: {listen_addr: "127.0.0.1:9000"}
database: {path: /var/lib/tolvane/t.db}
openstack:
  mode: real
  auth_method: password
  auth_url_env: A_URL
  project_id_env: A_PROJECT
  region_env: A_REGION
  interface_env: A_INTERFACE
  token_env: A_TOKEN
  username_env: A_USER
  user_domain_name_env: A_DOMAIN
  password_env: A_PASSWORD
  list_page_size: 11
  request_timeout_seconds: 12
  list_page_retries: 13
orchestrator:
  poll_interval_seconds: 21
  self_check_timeout_seconds: 22
  checking_window_seconds: 23
  max_retries: 24
  lease_ttl_seconds: 125
  heartbeat_timeout_seconds: 26
  fip_settle_seconds: 27
  fip_scan_interval_seconds: 28
  fip_scan_timeout_seconds: 29
validators:
  - {validator_id: v1, os_port_id: p1}
  - validator_id: v2
sites:
  - {site_id: s1, index: 1}
  - {site_id: s2}
check_types:
  - {name: https, enabled: true, targets: [web, more]}
targets:
  web: [https://example.com/, https://example.org/]
  more: []
inbound_checks:
  ports: [22, 443]
  icmp: true
  tls_checks: [{port: 443, version: "1.3"}, {port: 8443}]
ip_addresses: [127.0.0.10, 127.0.0.11]
auth: {admin_token_env: ADMIN, agent_token_env: AGENT}
)");
  // Starts from a blank record, not from defaults(), so the expectation rests on the values in the
  // text above alone.
  Tolvane want;
  want.Server.ListenAddr = "127.0.0.1:9000";
  want.Database.Path = "/var/lib/tolvane/t.db";
  want.OpenStack = {"real", "password", "A_URL", "A_PROJECT", "A_REGION", "A_INTERFACE", "A_TOKEN",
                    "A_USER", "A_DOMAIN", "A_PASSWORD", 11, 12, 13};
  want.Orchestrator = {21, 22, 23, 24, 125, 26, 27, 28, 29};
  // Keys left out of a list entry are neither refused nor given a default: v2 has an empty port
  // id, and s2 below has index 0.
  want.Validators = {{"v1", "p1"}, {"v2", ""}};
  want.Sites = {{"s1", 1}, {"s2", 0}};
  // Targets is optional, so the vector type is spelled out to say that a list is present.
  want.CheckTypes = {{"https", true, std::vector<std::string>{"web", "more"}}};
  // A group with an empty list keeps its key; dropping "more" would make the check type above name
  // an undefined group.
  want.Targets = {{"web", {"https://example.com/", "https://example.org/"}}, {"more", {}}};
  want.Inbound = {{22, 443}, true, std::vector<TLSCheck>{{443, "1.3"}, {8443, ""}}};
  want.IPAddresses = {"127.0.0.10", "127.0.0.11"};
  want.Auth = {"ADMIN", "AGENT"};
  EXPECT_EQ(got, want);
  // Spot checks, so a mismatch is easy to read.
  EXPECT_EQ(got.Orchestrator.FIPScanTimeoutSeconds, 29);
  EXPECT_EQ(got.OpenStack.UserDomainNameEnv, "A_DOMAIN");
}

// Every duration and count has a range once its default is in; a value
// outside it (a negative duration that means nothing, zero where no default
// fills it, past what time arithmetic holds, at the edge of 64 bits) is
// refused with the file, the key, the value and the range.
TEST_F(LoadTolvaneTest, ValuesOutsideTheirRangeAreRefused) {
  // The last argument builds the file text for a case from its dotted key and value. Keys whose
  // negative values load have no lower bound to report, so their refusal says "above" and the
  // upper limit; the others name the whole range. fip_settle_seconds starts at 0 because 0 is a
  // usable value there, while a 0 in the keys ranged from 1 has already become the default. Values
  // such as 3601 and 6307200001 sit one past the limit.
  expectOutOfRange(LoadTolvane,
                   {
                       {"openstack.list_page_size", "100001", "above 100000"},
                       {"openstack.list_page_size", "9223372036854775807", "above 100000"},
                       {"openstack.request_timeout_seconds", "6307200001", "above 6307200000"},
                       {"orchestrator.poll_interval_seconds", "-5", "[1, 3600]"},
                       {"orchestrator.poll_interval_seconds", "3601", "[1, 3600]"},
                       {"orchestrator.poll_interval_seconds", "9223372036854775807", "[1, 3600]"},
                       {"orchestrator.self_check_timeout_seconds", "-60", "[1, 6307200000]"},
                       {"orchestrator.self_check_timeout_seconds", "6307200001", "[1, 6307200000]"},
                       {"orchestrator.checking_window_seconds", "-5", "[1, 6307200000]"},
                       {"orchestrator.checking_window_seconds", "9223372036854775807", "[1, 6307200000]"},
                       {"orchestrator.lease_ttl_seconds", "-180", "[1, 6307200000]"},
                       {"orchestrator.lease_ttl_seconds", "10000000000", "[1, 6307200000]"},
                       {"orchestrator.lease_ttl_seconds", "-9223372036854775808", "[1, 6307200000]"},
                       {"orchestrator.heartbeat_timeout_seconds", "-30", "[1, 6307200000]"},
                       {"orchestrator.heartbeat_timeout_seconds", "6307200001", "[1, 6307200000]"},
                       {"orchestrator.fip_settle_seconds", "-4", "[0, 6307200000]"},
                       {"orchestrator.fip_settle_seconds", "6307200001", "[0, 6307200000]"},
                       {"orchestrator.fip_scan_interval_seconds", "6307200001", "above 6307200000"},
                       {"orchestrator.fip_scan_timeout_seconds", "9223372036854775807", "above 6307200000"},
                   },
                   [](const testing::OutOfRange& c) { return testing::nested(c.key, c.value); });
}

// A lease that can run out while an address awaits its checks is refused at
// load, naming the keys and the least lease that fits: the window plus two
// poll intervals (the pass that notices the window's end, the aggregation it
// starts).
TEST_F(LoadTolvaneTest, ALeaseShorterThanTheWindowAndTwoPollsIsRefused) {
  struct Case {
    int64_t poll, window, lease;
    int64_t fits;  // 0: loads
  };
  // For refused rows, fits is the window plus twice the poll interval: 40 + 2 x 1 = 42, and 120 +
  // 2 x 3600 = 7320. The last row writes a lease of 0, which must become 180 before the rule is
  // applied; checked as written, it would fall short of 130.
  const Case cases[] = {
      {1, 40, 12, 42},              // a 40 s window, 12 s lease
      {5, 7200, 180, 7210},         // a two-hour window, the default lease
      {5, 170, 180, 0},             // the lease's least
      {5, 171, 180, 180 + 1},       // a second short of it
      {3600, 120, 180, 7320},       // a long poll interval alone
      {5, 120, 0, 0},               // the defaults: 120 + 10 within 180
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("poll {} window {} lease {}", c.poll, c.window, c.lease));
    // Doubled braces come out of fmt as single ones, which gives a YAML flow mapping such as
    // {poll_interval_seconds: 1, ...}.
    const std::string text = fmt::format(
        "orchestrator: {{poll_interval_seconds: {}, checking_window_seconds: {}, lease_ttl_seconds: {}}}\n", c.poll,
        c.window, c.lease);
    const std::string path = write(text);
    auto got = LoadTolvane(path);
    // Rows that fit are checked for acceptance alone; the continue skips the error checks, which
    // need a failed result.
    if (c.fits == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The arguments follow the sentence, lease before window before poll, and not the field order
    // of Case. The whole text is compared, so a change of wording in the loader has to be made
    // here too.
    EXPECT_EQ(got.error().text(),
              fmt::format("config {}: orchestrator.lease_ttl_seconds ({}) must be at least "
                          "orchestrator.checking_window_seconds ({}) + 2 x orchestrator.poll_interval_seconds ({}): a "
                          "shorter lease runs out while an address awaits its checks and ends it by lease expiry "
                          "instead of its verdict; the smallest lease that fits is {}",
                          path, c.lease, c.window, c.poll, c.fits));
  }
}

// Values the service gives a meaning to load as written: a negative page
// size pages by 200, a negative request time limit means none, negative page
// retries count as 0 (and any number of them is bounded by the scan's time
// limit), a negative max_retries fails an address on its first retry, a
// scan interval of 0 or less turns the periodic scan off, a negative scan
// time limit means 1800 s.
TEST_F(LoadTolvaneTest, ValuesWithAMeaningLoadAsWritten) {
  // A case carries its own getter because the value is written by key name but read back from a
  // struct field; key and getter must name the same setting.
  struct Case {
    std::string key, value;
    std::function<int64_t(const Tolvane&)> get;
  };
  const auto pageSize = [](const Tolvane& c) { return c.OpenStack.ListPageSize; };
  const auto requestTimeout = [](const Tolvane& c) { return c.OpenStack.RequestTimeoutSeconds; };
  const auto retries = [](const Tolvane& c) { return c.OpenStack.ListPageRetries; };
  const auto maxRetries = [](const Tolvane& c) { return c.Orchestrator.MaxRetries; };
  const auto scanInterval = [](const Tolvane& c) { return c.Orchestrator.FIPScanIntervalSeconds; };
  const auto scanTimeout = [](const Tolvane& c) { return c.Orchestrator.FIPScanTimeoutSeconds; };
  // The extremes of 64 bits show that these values are neither clamped nor replaced. The retries
  // of 101 and 1001 lie one above the largest values in TheEndsOfEveryRangeAreAccepted, so 100 and
  // 1000 are not upper limits.
  const Case cases[] = {
      {"openstack.list_page_size", "-2", pageSize},
      {"openstack.list_page_size", "-9223372036854775808", pageSize},
      {"openstack.request_timeout_seconds", "-1", requestTimeout},
      {"openstack.list_page_retries", "-1", retries},
      {"openstack.list_page_retries", "101", retries},
      {"openstack.list_page_retries", "9223372036854775807", retries},
      {"orchestrator.max_retries", "-3", maxRetries},
      {"orchestrator.max_retries", "1001", maxRetries},
      {"orchestrator.fip_scan_interval_seconds", "-1", scanInterval},
      {"orchestrator.fip_scan_timeout_seconds", "-1800", scanTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + ": " + c.value);
    // The loaded number is compared as decimal text. A case must therefore be written the way
    // std::to_string prints it: +7 or 010 would load and still fail here.
    EXPECT_EQ(std::to_string(c.get(load(testing::nested(c.key, c.value)))), c.value);
  }
}

TEST_F(LoadTolvaneTest, TheEndsOfEveryRangeAreAccepted) {
  // list_page_retries, fip_settle_seconds and fip_scan_interval_seconds are left out, so they come
  // back as their defaults 5, 0 and 0. The last two may be 0, and for the first a written 0 would
  // turn into 5.
  Tolvane low = load(R"(
openstack: {list_page_size: 1, request_timeout_seconds: 1}
orchestrator: {poll_interval_seconds: 1, self_check_timeout_seconds: 1, checking_window_seconds: 1, max_retries: 1,
               lease_ttl_seconds: 3, heartbeat_timeout_seconds: 1, fip_scan_timeout_seconds: 1}
)");
  // The lease outlasts the window by two poll intervals: 3 is its least with the others at 1.
  EXPECT_EQ(low.Orchestrator, (OrchestratorConfig{1, 1, 1, 1, 3, 1, 0, 0, 1}));
  // Not given in the text, so this is the default and not the low end of a range.
  EXPECT_EQ(low.OpenStack.ListPageRetries, 5);
  // The window cannot take the same maximum as the lease. With the longest poll interval it must
  // leave room for two polls: 6307200000 - 2 x 3600 = 6307192800.
  Tolvane high = load(R"(
openstack: {list_page_size: 100000, request_timeout_seconds: 6307200000, list_page_retries: 100}
orchestrator: {poll_interval_seconds: 3600, self_check_timeout_seconds: 6307200000, checking_window_seconds: 6307192800,
               max_retries: 1000, lease_ttl_seconds: 6307200000, heartbeat_timeout_seconds: 6307200000,
               fip_settle_seconds: 6307200000, fip_scan_interval_seconds: 6307200000, fip_scan_timeout_seconds: 6307200000}
)");
  constexpr int64_t m = platform::kMaxCappedSeconds;
  // Ties the constant to the literal used in the YAML here and in the range cases above. If the
  // constant changes, this line fails first and points to the texts that need the same change.
  EXPECT_EQ(m, 6307200000);
  // The window at most the longest lease less two poll intervals.
  EXPECT_EQ(high.Orchestrator, (OrchestratorConfig{3600, m, m - 7200, 1000, m, m, m, m, m}));
  EXPECT_EQ(high.OpenStack.ListPageSize, 100000);
  EXPECT_EQ(high.OpenStack.RequestTimeoutSeconds, m);
  EXPECT_EQ(high.OpenStack.ListPageRetries, 100);
}

// A seeded id must be one the register route would take: present and UTF-8.
TEST_F(LoadTolvaneTest, SeededIdsArePresentAndUTF8) {
  struct Case {
    std::string text;
    std::string want;  // after "config <path>: ", or the whole text when it starts with "!"
  };
  // The first text is split after \xff because a hex escape takes in as many hex digits as follow,
  // so the 1 would otherwise become part of it. \xc3 opens a two-byte UTF-8 sequence that the
  // closing quote cuts short. The raw strings expect the bad byte spelled out as a visible escape.
  // A missing id and an empty one give the same message, and the index is that of the offending
  // entry.
  const Case cases[] = {
      {"validators: [{validator_id: v1}, {validator_id: \"\", os_port_id: p2}]", "!validators[1].validator_id is required"},
      {"validators: [{os_port_id: p1}]", "!validators[0].validator_id is required"},
      {"validators: [{validator_id: v\xff" "1}]", R"(validators[0].validator_id: "v\xff1" is not valid UTF-8)"},
      {"sites: [{site_id: \"\", index: 1}]", "!sites[0].site_id is required"},
      {"sites: [{site_id: s1, index: 1}, {site_id: \"s\xc3\", index: 2}]",
       R"(sites[1].site_id: "s\xc3" is not valid UTF-8)"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.text);
    auto got = LoadTolvane(path);
    ASSERT_FALSE(got.has_value()) << c.text;
    // The "!" is a mark for this test and is cut off before comparing. "!sites[0].site_id is
    // required" is thus expected without the path, while unmarked texts get the "config <path>: "
    // prefix.
    const std::string want = c.want.starts_with("!") ? c.want.substr(1) : "config " + path + ": " + c.want;
    EXPECT_EQ(got.error().text(), want) << c.text;
  }
  // Other scripts are ids as well.
  Tolvane got = load("validators: [{validator_id: валидатор-1}]\nsites: [{site_id: \"площадка\\u00e9\", index: 1}]\n");
  EXPECT_EQ(got.Validators[0].ValidatorID, "валидатор-1");
  // The doubled backslash in the text leaves the escape for the YAML reader to decode, while here
  // the C++ compiler decodes it. Both must end in the same UTF-8 bytes.
  EXPECT_EQ(got.Sites[0].SiteID, "площадка\u00e9");
}

TEST_F(LoadTolvaneTest, ScalarForms) {
  // Integers are decimal only, so a leading zero does not make octal.
  Tolvane got = load(R"(
orchestrator: {poll_interval_seconds: 010, max_retries: +7, lease_ttl_seconds: !!int 300}
sites: [{site_id: 1234, index: 007}]
check_types: [{name: a, enabled: True}, {name: b, enabled: FALSE}, {name: c, enabled: ~}]
ip_addresses: [127.0.0.1, ~, "null"]
)");
  // 010 read as octal would be 8. This poll interval also enters the lease rule: 120 + 2 x 10 =
  // 140, within the lease of 300.
  EXPECT_EQ(got.Orchestrator.PollIntervalSeconds, 10);
  EXPECT_EQ(got.Orchestrator.MaxRetries, 7);
  EXPECT_EQ(got.Orchestrator.LeaseTTLSeconds, 300);
  // A plain number is taken as text where a text is wanted, so an id need not be quoted. Turning
  // the number 3 into text and back is one-way: a quoted "3" is refused as an integer further
  // down.
  EXPECT_EQ(got.Sites, (std::vector<SiteConfig>{{"1234", 7}}));
  // Asserted, not expected, so that the test stops before it indexes a list that is too short.
  ASSERT_EQ(got.CheckTypes.size(), 3u);
  EXPECT_TRUE(got.CheckTypes[0].Enabled);
  EXPECT_FALSE(got.CheckTypes[1].Enabled);
  EXPECT_FALSE(got.CheckTypes[2].Enabled);
  // A null entry keeps its place as an empty text instead of being dropped, and the quoted "null"
  // is ordinary text.
  EXPECT_EQ(got.IPAddresses, (std::vector<std::string>{"127.0.0.1", "", "null"}));
}

TEST_F(LoadTolvaneTest, TLSChecksKeepTheirThreeForms) {
  struct Case {
    const char* text;
    std::optional<std::vector<TLSCheck>> want;
  };
  // Absent and null both mean "not set" and give no list at all, while [] gives a list that is
  // present and empty. Folding the two together would lose a setting the file states outright.
  const Case cases[] = {
      {"inbound_checks: {ports: [443]}", std::nullopt},
      {"inbound_checks: {ports: [443], tls_checks: null}", std::nullopt},
      {"inbound_checks: {ports: [443], tls_checks: }", std::nullopt},
      {"inbound_checks: {ports: [443], tls_checks: []}", std::vector<TLSCheck>{}},
      {"inbound_checks:\n  tls_checks:\n    - port: 443\n      version: \"1.2\"\n", std::vector<TLSCheck>{{443, "1.2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(load(c.text).Inbound.TLSChecks, c.want) << c.text;
}

TEST_F(LoadTolvaneTest, CheckTypeTargetsKeepAbsentApartFromEmpty) {
  struct Case {
    const char* entry;
    std::optional<std::vector<std::string>> want;
  };
  // The same split as for the TLS checks: no key or null gives no value, [] gives an empty list.
  const Case cases[] = {
      {"{name: https}", std::nullopt},
      {"{name: https, targets: null}", std::nullopt},
      {"{name: https, targets: []}", std::vector<std::string>{}},
      {"{name: https, targets: [web, api]}", std::vector<std::string>{"web", "api"}},
  };
  for (const Case& c : cases) {
    Tolvane got = load(std::string("check_types: [") + c.entry + "]");
    ASSERT_EQ(got.CheckTypes.size(), 1u) << c.entry;
    EXPECT_EQ(got.CheckTypes[0].Targets, c.want) << c.entry;
    // enabled is left out of these entries and must come back false, so a check type has to be
    // switched on explicitly.
    EXPECT_FALSE(got.CheckTypes[0].Enabled) << c.entry;
  }
}

TEST_F(LoadTolvaneTest, UnknownKeysAreIgnored) {
  // Unknown keys stand at the top level, inside a section, in a list entry and in a TLS check. The
  // capitalised Orchestrator counts as unknown too, so its "abc" must not be read as an integer
  // and fail the load.
  Tolvane got = load(R"(
colour: blue
extra: [1, {a: b}]
server: {listen_addr: ":9090", tls: {cert: x}}
validators: [{validator_id: v1, note: [1, 2]}]
inbound_checks: {ports: [80], tls_checks: [{port: 443, version: "1.3", sni: x}]}
Orchestrator: {poll_interval_seconds: abc}
)");
  EXPECT_EQ(got.Server.ListenAddr, ":9090");
  EXPECT_EQ(got.Validators, (std::vector<ValidatorConfig>{{"v1", ""}}));
  EXPECT_EQ(got.Inbound.TLSChecks, (std::vector<TLSCheck>{{443, "1.3"}}));
  EXPECT_EQ(got.Orchestrator.PollIntervalSeconds, 5);  // keys are matched exactly
}

TEST_F(LoadTolvaneTest, WrongTypesFailWithTheKeyPath) {
  struct Case {
    const char* text;
    const char* want;  // the text after "parse config <path>: "
  };
  const Case cases[] = {
      {"orchestrator:\n  poll_interval_seconds: abc\n",
       R"(orchestrator.poll_interval_seconds: cannot read "abc" as an integer)"},
      {"orchestrator: {max_retries: \"3\"}", R"(orchestrator.max_retries: cannot read the quoted text "3" as an integer)"},
      {"orchestrator: {max_retries: 0x10}", R"(orchestrator.max_retries: cannot read "0x10" as an integer)"},
      {"orchestrator: {max_retries: 1_000}", R"(orchestrator.max_retries: cannot read "1_000" as an integer)"},
      {"orchestrator: {max_retries: 2.5}", R"(orchestrator.max_retries: cannot read "2.5" as an integer)"},
      {"orchestrator: {max_retries: 9223372036854775808}",
       R"(orchestrator.max_retries: cannot read "9223372036854775808" as a 64-bit integer)"},
      {"orchestrator: {max_retries: [3]}", "orchestrator.max_retries: cannot read a list as an integer"},
      {"check_types: [{name: x, enabled: yes}]", R"(check_types[0].enabled: cannot read "yes" as a boolean)"},
      {"check_types: [{name: x, enabled: 'true'}]",
       R"(check_types[0].enabled: cannot read the quoted text "true" as a boolean)"},
      {"check_types: [{name: x}, {name: y, targets: web}]", R"(check_types[1].targets: cannot read "web" as a list)"},
      {"check_types: [{name: {a: b}}]", "check_types[0].name: cannot read a mapping as a text"},
      {"server: [a]", "server: cannot read a list as a mapping"},
      {"server: :9090", R"(server: cannot read ":9090" as a mapping)"},
      {"validators: [v1]", R"(validators[0]: cannot read "v1" as a mapping)"},
      {"validators: {validator_id: v1}", "validators: cannot read a mapping as a list"},
      {"sites: [{site_id: s1, index: one}]", R"(sites[0].index: cannot read "one" as an integer)"},
      {"targets: [web]", "targets: cannot read a list as a mapping"},
      {"targets: {web: https://example.com/}", R"(targets.web: cannot read "https://example.com/" as a list)"},
      {"targets: {web: [[a]]}", "targets.web[0]: cannot read a list as a text"},
      {"inbound_checks: {ports: [22, ssh]}", R"(inbound_checks.ports[1]: cannot read "ssh" as an integer)"},
      {"inbound_checks: {tls_checks: [443]}", R"(inbound_checks.tls_checks[0]: cannot read "443" as a mapping)"},
      {"inbound_checks: {tls_checks: [{port: https}]}",
       R"(inbound_checks.tls_checks[0].port: cannot read "https" as an integer)"},
      {"inbound_checks: {tls_checks: {port: 443}}", "inbound_checks.tls_checks: cannot read a mapping as a list"},
      {"ip_addresses: 127.0.0.1", R"(ip_addresses: cannot read "127.0.0.1" as a list)"},
      {"just text", R"(cannot read "just text" as a mapping)"},
      {"- a\n- b\n", "cannot read a list as a mapping"},
      {"server:\n  listen_addr: a\n  listen_addr: b\n", R"(server: key "listen_addr" given twice (line 3))"},
      {"auth: {}\nauth: {}\n", R"(key "auth" given twice (line 2))"},
  };
  for (const Case& c : cases) {
    std::string path = write(c.text);
    auto got = LoadTolvane(path);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), "parse config " + path + ": " + c.want) << c.text;
  }
}

TEST_F(LoadTolvaneTest, MalformedYAMLFails) {
  // These fail in the YAML parser, before the loader looks at keys: an unclosed list, an unclosed
  // mapping, a mapping value where none may start, and a tab used as indentation.
  for (const char* text : {"server: [a\n", "server: {listen_addr: a\n", "a: b: c\n", "\t- tab"}) {
    std::string path = write(text);
    auto got = LoadTolvane(path);
    ASSERT_FALSE(got.has_value()) << text;
    // What follows "at line " is yaml-cpp's own position and wording, so the comparison stops
    // there.
    EXPECT_TRUE(got.error().text().starts_with("parse config " + path + ": yaml-cpp: error at line "))
        << got.error().text();
  }
}

TEST_F(LoadTolvaneTest, UnreadableFileFails) {
  std::string missing = dir_ + "/missing.yaml";
  auto got = LoadTolvane(missing);
  ASSERT_FALSE(got.has_value());
  // The path appears twice: once from the loader's prefix and once from the failed open it wraps.
  EXPECT_EQ(got.error().text(), "read config " + missing + ": open " + missing + ": no such file or directory");

  // A directory fails at the read step instead of the open step, and the message has to say so.
  got = LoadTolvane(dir_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read config " + dir_ + ": read " + dir_ + ": is a directory");
}

TEST(DefaultTolvaneFile, LoadsCleanly) {
  // The path comes from a macro and nothing is written to disk, so this is a plain TEST without
  // the fixture.
  auto got = LoadTolvane(HALVORN_DEFAULT_TOLVANE_CONFIG);
  // Must stop the test on failure, since the next lines dereference the result.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const Tolvane& c = *got;
  EXPECT_EQ(c.Server.ListenAddr, ":8080");
  EXPECT_EQ(c.Database.Path, "tolvane.db");
  EXPECT_EQ(c.OpenStack.Mode, "mock");
  EXPECT_EQ(c.Auth.AdminTokenEnv, "TOLVANE_ADMIN_TOKEN");
  EXPECT_EQ(c.Auth.AgentTokenEnv, "TOLVANE_AGENT_TOKEN");
  EXPECT_FALSE(c.Inbound.TLSChecks.has_value());  // the default TLS rule
  EXPECT_FALSE(c.Validators.empty());
  EXPECT_FALSE(c.CheckTypes.empty());
  // Every group a check type names is defined, and sites have usable slots.
  for (const CheckTypeConfig& t : c.CheckTypes) {
    // A check type without targets yields an empty list and so no iterations. value_or returns a
    // vector by value, which the range-for keeps alive until the loop ends.
    for (const std::string& g : t.Targets.value_or(std::vector<std::string>{})) {
      EXPECT_TRUE(c.Targets.contains(g)) << t.Name << " names unknown group " << g;
    }
  }
  // A site whose index is left out loads as 0 without an error, so this is where such an entry in
  // the default file would be noticed.
  for (const SiteConfig& s : c.Sites) EXPECT_GE(s.Index, 1) << s.SiteID;
  // The sample addresses stay on the loopback network.
  for (const std::string& ip : c.IPAddresses) EXPECT_TRUE(ip.starts_with("127.")) << ip;
}

}  // namespace
}  // namespace config
