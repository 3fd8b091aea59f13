// The settings page and its change routes.
#include "internal/dashboard/settings.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/dashboard/pagehelp.h"
#include "internal/dashboard/server.h"
#include "internal/dashboard/values.h"
#include "internal/platform/form.h"
#include "internal/platform/numbers.h"
#include "internal/platform/quote.h"

namespace dashboard {

using htmltmpl::Record;
using htmltmpl::Value;
using platform::Fail;

// Works on a copy, so commas can become points while errors still quote the text as typed. "1,5"
// turns into "1.5", and 1.5 * 60 gives 90 seconds.
platform::Result<int64_t> parseMinutes(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  std::string_view t = platform::TrimSpace(s);
  // Quotes the untouched argument rather than the edited copy. handleAutoCyclePut drops this text
  // and shows a message naming the field instead.
  auto fail = [&] { return Fail(platform::Errorf("not a number of minutes: {}", platform::Quote(text))); };
  // from_chars reads no leading "+", which Go's ParseFloat allows once.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    // With the plus gone, from_chars would read "+-1" as -1, so a second sign is refused here.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return fail();
  }
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars stops at the first character it can't use and still reports success, so the end
  // must be compared too: "1.5m" stops at "m", and "1,5,5" (by now "1.5.5") at the second point.
  if (ec != std::errc() || end != t.data() + t.size()) return fail();
  // from_chars accepts "nan" and "inf" as numbers, hence the tests. The bound itself passes, so
  // the product below never exceeds 60,000,000 either way.
  if (std::isnan(v) || std::isinf(v) || std::fabs(v) > 1e6) return fail();
  // Rounds the seconds, not the minutes: 0.01 gives 0.6 and becomes 1, -0.0125 gives -0.75 and
  // becomes -1.
  return static_cast<int64_t>(std::llround(v * 60.0));
}

platform::Result<std::optional<std::vector<int64_t>>> parsePortsField(std::string_view text) {
  const std::string_view t = platform::TrimSpace(text);
  std::vector<int64_t> ports;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. After a trailing comma start
  // equals size, where substr still gives a valid empty piece.
  while (!t.empty() && start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string_view::npos) comma = t.size();
    const std::string_view piece = platform::TrimSpace(t.substr(start, comma - start));
    start = comma + 1;
    // Doubled or stray commas are skipped, so "22, 80,,443" reads as 22, 80, 443.
    if (piece.empty()) continue;
    auto n = platform::ParseInt64(piece);
    // A blank inside a piece is no separator: "22 80" is one piece and fails as a whole.
    if (!n) return Fail(inputErr("порты должны быть целыми числами через запятую"));
    ports.push_back(*n);
  }
  // An empty field is a success holding no value, distinct from a failure; it goes out as a null
  // port list.
  if (ports.empty()) return std::optional<std::vector<int64_t>>();
  return std::optional<std::vector<int64_t>>(std::move(ports));
}

// The result has four shapes: not sent, sent without a value, sent as an empty list, and sent with
// rows. handleInboundChecksPut passes these differences on, so they must not be merged.
platform::Result<inboundTLSChoice> parseInboundTLSForm(const platform::Values& all, const platform::Values& post) {
  const std::string mode = all.Get("tls_mode");
  inboundTLSChoice out;
  if (mode.empty()) return out;
  out.Send = true;
  if (mode == "auto") return out;
  if (mode == "disabled") {
    // An engaged but empty list, which is sent as [] where "auto" above sends null.
    out.List.emplace();
    return out;
  }
  if (mode != "custom") return Fail(platform::Error("выберите режим TLS"));
  const std::vector<std::string> ports = post.All("tls_port");
  const std::vector<std::string> versions = post.All("tls_version");
  // Ports and versions are two parallel lists joined by index, so unequal counts would pair a port
  // with another row's version.
  if (ports.empty() || ports.size() != versions.size()) {
    return Fail(platform::Error("добавьте хотя бы одну TLS-проверку с портом и версией"));
  }
  out.List.emplace();
  for (size_t i = 0; i < ports.size(); ++i) {
    auto port = platform::ParseInt64(ports[i]);
    // Rows are numbered from 1 for the operator. The port isn't trimmed first, unlike in
    // parsePortsField, so " 443 " is refused.
    if (!port) return Fail(platform::Errorf("порт в строке TLS {} должен быть целым числом", i + 1));
    out.List->push_back(inbound::TLSCheck{*port, versions[i]});
  }
  return out;
}

subnetList parseSubnetsField(std::string_view text) {
  subnetList out;
  size_t start = 0;
  // Same stepping as in parsePortsField. Empty text passes through once, finds a blank line and
  // gives an empty list.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    // Trimming also removes the "\r" that browsers send before each line feed in a text area.
    const std::string_view line = platform::TrimSpace(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
      out.Subnets.push_back(subnetEntry{std::string(line), ""});
    } else {
      out.Subnets.push_back(subnetEntry{std::string(platform::TrimSpace(line.substr(0, blank))),
                                        std::string(platform::TrimSpace(line.substr(blank + 1)))});
    }
  }
  return out;
}

namespace {

// The four settings as tolvane stores them, each with the failure of its
// read (its part is then left at zero values and must not be shown as a form).
struct settingsRead {
  orchestratorSettingsDTO Settings;
  inboundChecksDTO Inbound;
  autoCycleDTO AutoCycle;
  subnetList Subnets;
  std::optional<platform::Error> SettingsErr, InboundErr, AutoCycleErr, SubnetsErr;
  // The first failed read, in the order above.
  std::optional<platform::Error> Err() const {
    for (const auto* e : {&SettingsErr, &InboundErr, &AutoCycleErr, &SubnetsErr}) {
      if (*e) return *e;
    }
    return std::nullopt;
  }
};

// All four reads are made even when an early one fails, so one broken panel doesn't take the
// others with it.
settingsRead readSettings(const Client& ca, const platform::ContextPtr& ctx) {
  settingsRead out;
  // Generic because each read returns another type. On failure `into` keeps its zero values and
  // only the error is stored.
  auto keep = [](auto result, auto& into, std::optional<platform::Error>& err) {
    if (result) {
      into = std::move(*result);
    } else {
      err = result.error();
    }
  };
  keep(ca.GetOrchestratorSettings(ctx), out.Settings, out.SettingsErr);
  keep(ca.GetInboundChecks(ctx), out.Inbound, out.InboundErr);
  keep(ca.GetAutoCycle(ctx), out.AutoCycle, out.AutoCycleErr);
  keep(ca.GetSubnets(ctx), out.Subnets, out.SubnetsErr);
  return out;
}

// Shared by the full page and the redrawn fragment, so both templates see the same field names.
Record settingsRecord(const settingsRead& s, const bannerData& inboundErr) {
  Record settings;
  settings.Add("FIPSettleSeconds", s.Settings.FIPSettleSeconds)
      .Add("HistoryRetentionCycles", s.Settings.HistoryRetentionCycles)
      .Add("SelfCheckMaxAttempts", s.Settings.SelfCheckMaxAttempts);
  Record inbound;
  // A missing list of TLS checks and an empty one both become an empty list here; the mode is
  // passed beside it as its own field.
  inbound.Add("Ports", htmltmpl::ListOf(s.Inbound.Ports, [](int64_t p) { return Value(p); }))
      .Add("ICMP", s.Inbound.ICMP)
      .Add("TLSChecks", htmltmpl::ListOf(s.Inbound.TLSChecks.value_or(std::vector<wire::admin::TLSCheck>{}),
                                         [](const wire::admin::TLSCheck& c) {
                                           return Value(Record().Add("Port", c.Port).Add("Version", c.Version));
                                         }))
      .Add("TLSMode", s.Inbound.TLSMode());
  Record rec;
  rec.Add("Settings", settings)
      .Add("Inbound", inbound)
      .Add("InboundError", toValue(inboundErr))
      .Add("AutoCycle", toValue(s.AutoCycle))
      .Add("Subnets", htmltmpl::ListOf(s.Subnets.Subnets, [](const subnetEntry& e) {
             return Value(Record().Add("CIDR", e.CIDR).Add("Label", e.Label));
           }));
  // The failed reads, by panel: such a panel shows why, and no form.
  rec.Add("ReadErrors", Record()
                            .Add("Settings", toValue(bannerFor(s.SettingsErr)))
                            .Add("Inbound", toValue(bannerFor(s.InboundErr)))
                            .Add("AutoCycle", toValue(bannerFor(s.AutoCycleErr)))
                            .Add("Subnets", toValue(bannerFor(s.SubnetsErr))));
  return rec;
}

}  // namespace

// Each change route ends here. An error takes the refusal path and returns before any read;
// callers set at most one of the two, and `inboundErr` places the message in the ingress panel.
void Server::renderSettings(platform::ResponseWriter& w, const platform::Request& r,
                            const std::optional<platform::Error>& actionErr,
                            const std::optional<platform::Error>& inboundErr) const {
  // A change that was not made leaves every form with what was typed.
  if (actionErr) return renderRefusal(w, *actionErr);
  if (inboundErr) return renderRefusal(w, *inboundErr, "inbound_error_oob", toValue(bannerFor(inboundErr)));
  markAccepted(w);
  // Read after the change, so the forms show what is stored rather than what was typed. A failed
  // read still reaches the banner through Err().
  settingsRead s = readSettings(CA, r.Context());
  renderFragment(w, "settings_form", Value(settingsRecord(s, bannerData{})), s.Err());
}

void Server::handleSettingsPage(platform::ResponseWriter& w, platform::Request& r) {
  settingsRead s = readSettings(CA, r.Context());
  PageData head;
  head.ActiveNav = "settings";
  head.Banner = bannerFor(s.Err());
  Record page = pageRecord(head);
  page.Extend(settingsRecord(s, bannerData{}));
  renderPage(w, r, "settings_page", std::move(page));
}

void Server::handleSettingsPut(platform::ResponseWriter& w, platform::Request& r) {
  auto form = platform::ParseForm(r);
  if (!form) return renderSettings(w, r, invalidForm(form.error()));
  struct Field {
    std::string_view key, message;
  };
  static constexpr Field fields[] = {
      {"fip_settle_seconds", "пауза должна быть целым числом секунд"},
      {"history_retention_cycles", "глубина истории должна быть целым числом циклов"},
      {"self_check_max_attempts", "потолок провалов self-check должен быть целым числом"},
  };
  // The index ties the table to the call below: the order of `fields` must match the arguments of
  // PutOrchestratorSettings. Checking stops at the first bad field, and nothing is sent.
  int64_t values[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    auto n = platform::ParseInt64(form->All.Get(fields[i].key));
    if (!n) return renderSettings(w, r, inputErr(fields[i].message));
    values[i] = *n;
  }
  renderSettings(w, r, errorOf(CA.PutOrchestratorSettings(r.Context(), values[0], values[1], values[2])));
}

// Every failure here goes in the fourth argument, with the third left empty, so it shows in the
// ingress panel and not in the page banner.
void Server::handleInboundChecksPut(platform::ResponseWriter& w, platform::Request& r) {
  auto form = platform::ParseForm(r);
  if (!form) return renderSettings(w, r, std::nullopt, invalidForm(form.error()));
  auto ports = parsePortsField(form->All.Get("ports"));
  if (!ports) return renderSettings(w, r, std::nullopt, ports.error());
  auto tls = parseInboundTLSForm(form->All, form->Post);
  // parseInboundTLSForm returns plain errors, while parsePortsField already uses inputErr.
  // Wrapping the text makes both show as input warnings.
  if (!tls) return renderSettings(w, r, std::nullopt, inputErr(tls.error().text()));
  // "on" is what a ticked checkbox without a value sends; an absent field or any other text counts
  // as off.
  const bool icmp = form->All.Get("icmp") == "on";
  // A null pointer leaves the TLS key out of the request; a pointer to an empty optional sends
  // null. The pointer refers to the local `tls`, which outlives the call.
  auto put = CA.PutInboundChecks(r.Context(), *ports, icmp, tls->Send ? &tls->List : nullptr);
  renderSettings(w, r, std::nullopt, errorOf(put));
}

void Server::handleSubnetsPut(platform::ResponseWriter& w, platform::Request& r) {
  auto form = platform::ParseForm(r);
  if (!form) return renderSettings(w, r, invalidForm(form.error()));
  renderSettings(w, r, errorOf(CA.PutSubnets(r.Context(), parseSubnetsField(form->All.Get("subnets")))));
}

// Both durations are parsed before the call, so a bad second one sends nothing.
void Server::handleAutoCyclePut(platform::ResponseWriter& w, platform::Request& r) {
  auto form = platform::ParseForm(r);
  if (!form) return renderSettings(w, r, invalidForm(form.error()));
  auto interval = parseMinutes(form->All.Get("interval_minutes"));
  if (!interval) return renderSettings(w, r, inputErr("интервал должен быть числом минут"));
  auto maxRun = parseMinutes(form->All.Get("max_run_minutes"));
  if (!maxRun) {
    return renderSettings(w, r, inputErr("максимальная длительность должна быть числом минут (0 — без лимита)"));
  }
  renderSettings(w, r, errorOf(CA.PutAutoCycle(r.Context(), *interval, *maxRun)));
}

void Server::handleAutoCycleStart(platform::ResponseWriter& w, platform::Request& r) {
  renderSettings(w, r, errorOf(CA.StartAutoCycle(r.Context())));
}

void Server::handleAutoCycleStop(platform::ResponseWriter& w, platform::Request& r) {
  renderSettings(w, r, errorOf(CA.StopAutoCycle(r.Context())));
}

}  // namespace dashboard
