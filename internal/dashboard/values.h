// Template values of the reply records and shared page parts: one toValue
// per record, its fields under their own names and its view methods as
// fields computed at conversion.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/dashboard/dto.h"
#include "internal/dashboard/funcs.h"
#include "internal/dashboard/paging.h"
#include "internal/htmltmpl/value.h"

namespace dashboard {

htmltmpl::Value toValue(const ipQueueItem& it);
htmltmpl::Value toValue(const statusResponse& s);
// `now` is the request's clock reading, for Elapsed.
htmltmpl::Value toValue(const scanStatusDTO& s, WallTime now);
htmltmpl::Value toValue(const autoCycleDTO& a);
htmltmpl::Value toValue(const Badge& b);
htmltmpl::Value toValue(const PagerData& p);
// A map of counts whose missing keys read as 0.
htmltmpl::Value countsValue(const std::map<std::string, int64_t>& counts);

}  // namespace dashboard
