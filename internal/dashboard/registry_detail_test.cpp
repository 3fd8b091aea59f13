// The registry's history page of one address when tolvane's history cannot be
// read: the page says only what failed and offers the way back.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using testutil::ServerFixture;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RegistryDetailPage, FailedReadShowsTheBannerAndTheWayBackOnly) {
  struct Case {
    std::string name;
    int status;  // 0: tolvane is not there at all
    std::string body;
    std::string alert;  // the banner as shown
  };
  const std::vector<Case> cases = {
      {"unknown address", 404, R"({"error":"not found"})",
       R"(<div role="alert" class="alert alert-warning">tolvane: 404 not found</div>)"},
      {"store failure", 500, R"({"error":"database is locked"})",
       R"(<div role="alert" class="alert alert-danger">tolvane: 500 database is locked</div>)"},
      {"tolvane stopped", 0, "", R"(<div role="alert" class="alert alert-danger">tolvane недоступен: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f;
    if (c.status == 0) {
      f.tolvane.Stop();
    } else {
      f.tolvane.Script("GET", "/api/v1/admin/registry/10.0.0.9", {c.status, c.body});
    }
    auto w = f.Get("/registry/10.0.0.9");
    ASSERT_EQ(w.Status(), 200);
    const std::string& b = w.Body();
    EXPECT_THAT(b, HasSubstr(c.alert));
    EXPECT_THAT(b, HasSubstr(R"(<p><a href="/registry">← К реестру</a></p>)"));
    EXPECT_THAT(b, HasSubstr(R"(aria-current="page">Реестр</a>)"));
    // None of the facts the page shows for a history that was read.
    for (const char* claim : {"не в очереди", "в очереди</a>", "впервые замечен", "всего циклов проверки",
                              "История проверок", "Проверок пока нет.", "<h1>"}) {
      EXPECT_THAT(b, Not(HasSubstr(claim)));
    }
  }
}

}  // namespace
}  // namespace dashboard
