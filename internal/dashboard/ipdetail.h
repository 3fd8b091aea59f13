// One address in depth: the queue's current attempt and the registry's
// cycles, both shown as the same cycle view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/dashboard/dto.h"
#include "internal/dashboard/funcs.h"

namespace dashboard {

// The machine agent's traceroute payload.
struct tracerouteView {
  std::string Target;
  std::string Host;
  std::string IP;
  std::string Status;
  int64_t DurationMS = 0;
  std::string Output;
  std::string Error;
};

// An event with its traceroute, when it is a readable traceroute_result.
struct eventView {
  event Event;
  std::optional<tracerouteView> Trace;
};

// One cycle of an address as the cycle block draws it.
struct ipDetailView {
  ipDetailResponse Detail;
  std::vector<eventView> Events;
  bool HasQueueData = false;  // Detail.IP is a real queue row
};

struct registryCycleView : ipDetailView {
  int64_t CycleID = 0;
  int64_t RunID = 0;    // 0: the cycle belongs to no run
  WallTime Date{};      // zero when unknown
  int64_t Passed = 0;   // successful checks
  ::dashboard::Badge Badge;  // empty Label: no badge

  // Fills the verdict, state and owner of a cycle without a queue row from
  // tolvane's own events (source type "tolvane"), newest first: the newest
  // matching event wins.
  void restoreEventMetadata();
};

// One view per event, in order; only traceroute_result payloads are decoded.
std::vector<eventView> buildEventViews(const std::vector<event>& events);

// The cycles of a history, newest cycle id first. `now` is what the queue
// badge compares with.
std::vector<registryCycleView> buildRegistryCycles(const registryHistoryResponse& h, WallTime now);

}  // namespace dashboard
