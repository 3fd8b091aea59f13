// The console's own refusals of a form, on every page that has them: one text
// form (the message alone, a warning: it is no answer of tolvane's) whatever
// page refuses, and
// "invalid form: …" as an error for a body that does not read. Nothing is
// changed in tolvane by a refused form.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/dashboard/dashboard_testutil.h"

namespace dashboard {
namespace {

using testutil::ServerFixture;

struct Refusal {
  std::string page, method, target, form;
  std::string alert;     // the alert element's class and the start of its text
  bool inPanel = false;  // shown in the ingress settings panel instead of the page banner
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"queue", "POST", "/ips", "addresses=+,+%0A", "alert-warning\">укажите хотя бы один адрес</div>"},
      {"queue", "POST", "/ips/delete", "", "alert-warning\">ничего не выбрано</div>"},
      {"validators", "POST", "/validators", "validator_id=&os_port_id=p",
       "alert-warning\">validator_id обязателен</div>"},
      {"sites", "POST", "/sites", "index=x&site_id=s", "alert-warning\">index должен быть числом</div>"},
      {"targets", "POST", "/targets", "name=&targets=a", "alert-warning\">имя группы обязательно</div>"},
      {"check types", "POST", "/check-types", "name=", "alert-warning\">имя типа проверки обязательно</div>"},
      {"diagnostics start", "POST", "/diagnostics/operations", "addresses=,+,&operation_id=KEY",
       "alert-warning\">укажите хотя бы один адрес</div>"},
      {"diagnostics attach", "POST", "/diagnostics/attach", "addresses=", "alert-warning\">укажите хотя бы один адрес</div>"},
      {"diagnostics detach", "POST", "/diagnostics/detach", "", "alert-warning\">выберите хотя бы один адрес</div>"},
      {"settings", "PUT", "/settings", "fip_settle_seconds=x&history_retention_cycles=1&self_check_max_attempts=5",
       "alert-warning\">пауза должна быть целым числом секунд</div>"},
      {"settings auto-cycle", "PUT", "/settings/auto-cycle", "interval_minutes=x&max_run_minutes=0",
       "alert-warning\">интервал должен быть числом минут</div>"},
      {"settings ingress ports", "PUT", "/settings/inbound-checks", "ports=22+80",
       "alert-warning\">порты должны быть целыми числами через запятую</div>", true},
      {"settings ingress TLS", "PUT", "/settings/inbound-checks", "tls_mode=weird",
       "alert-warning\">выберите режим TLS</div>", true},
      // A body that does not read is not a refusal: it shows as an error.
      {"queue", "POST", "/ips", "addresses=%zz", "alert-danger\">invalid form: "},
      {"validators", "POST", "/validators", "validator_id=%zz", "alert-danger\">invalid form: "},
      {"diagnostics start", "POST", "/diagnostics/operations", "addresses=%zz", "alert-danger\">invalid form: "},
      {"diagnostics attach", "POST", "/diagnostics/attach", "addresses=%zz", "alert-danger\">invalid form: "},
      {"diagnostics detach", "POST", "/diagnostics/detach", "addresses=%zz", "alert-danger\">invalid form: "},
      {"settings", "PUT", "/settings", "fip_settle_seconds=%zz", "alert-danger\">invalid form: "},
      {"settings subnets", "PUT", "/settings/subnets", "subnets=%zz", "alert-danger\">invalid form: "},
      {"settings auto-cycle", "PUT", "/settings/auto-cycle", "interval_minutes=%zz", "alert-danger\">invalid form: "},
      {"settings ingress", "PUT", "/settings/inbound-checks", "ports=%zz", "alert-danger\">invalid form: ", true},
  };
  return cases;
}

TEST(FormRefusals, OneTextFormOnEveryPage) {
  for (const Refusal& c : refusals()) {
    SCOPED_TRACE(c.page + ": " + c.method + " " + c.target + " " + c.form);
    ServerFixture f;
    auto w = f.Do(c.method, c.target, c.form, {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_EQ(w.Status(), 200);
    const std::string& b = w.Body();
    const size_t at = b.find("<div role=\"alert\" class=\"alert " + c.alert);
    ASSERT_NE(at, std::string::npos) << b;
    if (c.inPanel) {
      const size_t panel = b.find(R"(<div id="inbound-error" hx-swap-oob="true">)");
      EXPECT_TRUE(panel != std::string::npos && at > panel) << b;
    } else {
      const size_t banner = b.find(R"(<div id="error-banner" hx-swap-oob="true">)");
      ASSERT_NE(banner, std::string::npos) << b;
      EXPECT_GT(at, banner);
    }
    for (const auto& rq : f.tolvane.Requests()) EXPECT_EQ(rq.method, "GET") << rq.path;
  }
}

}  // namespace
}  // namespace dashboard
