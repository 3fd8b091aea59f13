// The executor of one render: the output, the variables in scope and the
// position for error messages. One per Execute call; never shared.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/htmltmpl/internal.h"

namespace htmltmpl::detail {

class Executor {
 public:
  Executor(const Set::Impl& set, std::string& out) : set_(set), out_(out) {}

  // Renders `t` with `dot` as its dot and `$`.
  platform::Status Run(const Template& t, const Value& dot);

 private:
  platform::Status walk(const std::vector<Node>& nodes, const Value& dot);
  platform::Result<Value> evalPipeline(const Pipeline& p, const Value& dot);
  platform::Result<Value> evalTerm(const Term& t, const Value& dot);
  platform::Result<Value> evalCall(const Command& c, const Value& dot, const Value* piped);
  platform::Result<Value> lookupVar(const std::string& name) const;
  platform::Status fail(const platform::Error& e) const;

  const Set::Impl& set_;
  std::string& out_;
  const Template* tmpl_ = nullptr;
  int line_ = 0;
  // Variables in scope, innermost last; those of the running template start
  // at base_.
  std::vector<std::pair<std::string, Value>> vars_;
  size_t base_ = 0;
};

}  // namespace htmltmpl::detail
