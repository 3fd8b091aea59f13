/*
 * Builds a set of templates from files and renders one by name. Parse reads every file into one
 * Impl, indexes the defines, checks that called names exist, refuses call cycles and then runs
 * Analyze on each define. The order matters, since each step relies on the ones before it. Execute
 * only reads the finished Impl.
 */
#include "internal/htmltmpl/template.h"

#include <functional>

#include "internal/htmltmpl/exec.h"
#include "internal/htmltmpl/internal.h"
#include "internal/platform/quote.h"

namespace htmltmpl {
namespace {

using detail::ErrorAt;
using detail::Template;
using platform::Fail;

// Refuses a cycle of {{template}} calls (a template reaching itself).
platform::Status checkCycles(const Set::Impl& impl) {
  enum class Mark { None, Active, Done };
  std::map<const Template*, Mark> marks;
  std::function<platform::Status(const Template*)> visit = [&](const Template* t) -> platform::Status {
    Mark& m = marks[t];
    if (m == Mark::Done) return platform::OK();
    m = Mark::Active;
    for (const auto& [name, line] : t->calls) {
      // Needs no check for a missing name, because Parse has looked up every call before this
      // runs.
      const Template* callee = impl.by_name.find(name)->second;
      // Active marks the templates on the current call path, so meeting one again closes a cycle;
      // a Done one may be shared by several callers.
      if (marks[callee] == Mark::Active) {
        return Fail(ErrorAt(t->name, line, "recursive call of template " + platform::Quote(name)));
      }
      PLATFORM_RETURN_IF_ERROR(visit(callee));
    }
    marks[t] = Mark::Done;
    return platform::OK();
  };
  for (const Template& t : impl.templates) PLATFORM_RETURN_IF_ERROR(visit(&t));
  return platform::OK();
}

}  // namespace

Set::Set() : impl_(std::make_shared<const Impl>()) {}

platform::Result<Set> Set::Parse(std::span<const File> files, FuncMap funcs) {
  auto impl = std::make_shared<Impl>();
  impl->funcs = std::move(funcs);
  for (const File& f : files) {
    PLATFORM_RETURN_IF_ERROR(detail::ParseFile(f, impl->funcs, impl->templates));
  }
  for (const Template& t : impl->templates) {
    // The index holds pointers into the templates vector, so it is filled only after the last
    // file, when the vector no longer grows.
    auto [it, fresh] = impl->by_name.emplace(t.name, &t);
    if (!fresh) {
      return Fail(ErrorAt(t.name, t.line,
                          fmt::format("template {} is already defined in {}", platform::Quote(t.name),
                                      it->second->file)));
    }
  }
  for (const Template& t : impl->templates) {
    for (const auto& [name, line] : t.calls) {
      if (!impl->by_name.contains(name)) {
        return Fail(ErrorAt(t.name, line, "no such template " + platform::Quote(name)));
      }
    }
  }
  PLATFORM_RETURN_IF_ERROR(checkCycles(*impl));
  for (Template& t : impl->templates) PLATFORM_RETURN_IF_ERROR(detail::Analyze(t));
  // Moving the shared pointer leaves Impl where it is, which keeps those pointers valid.
  return Set(std::move(impl));
}

platform::Status Set::Execute(std::string& out, std::string_view name, const Value& data) const {
  auto it = impl_->by_name.find(name);
  if (it == impl_->by_name.end()) {
    return Fail(platform::Errorf("template {}: not defined", name));
  }
  detail::Executor ex(*impl_, out);
  return ex.Run(*it->second, data);
}

bool Set::Has(std::string_view name) const { return impl_->by_name.contains(name); }

}  // namespace htmltmpl
