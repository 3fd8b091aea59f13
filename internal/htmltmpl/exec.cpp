// Running a parsed template: evaluating pipelines, the built-in functions and
// the control actions.
#include "internal/htmltmpl/exec.h"

#include <compare>

#include "internal/platform/quote.h"

namespace htmltmpl::detail {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Status;

Result<Value> fieldOf(const Value& v, const std::string& name) {
  switch (v.kind()) {
    // Null yields Null, so a chain such as .A.B with a Null .A ends in Null instead of an error. A
    // record without the named field does fail.
    case Kind::Null: return Value();
    case Kind::Map: return v.AsMap().Get(name);
    case Kind::Record: {
      auto got = v.AsRecord().Get(name);
      if (!got) return Fail(platform::Errorf("record has no field {}", name));
      return std::move(*got);
    }
    default:
      return Fail(platform::Errorf("cannot read field {} of a {} value", name, KindName(v.kind())));
  }
}

bool isNumber(const Value& v) { return v.kind() == Kind::Int || v.kind() == Kind::Double; }
bool isTextual(const Value& v) { return v.kind() == Kind::Text || v.kind() == Kind::HTML; }

Error incomparable(const Value& a, const Value& b) {
  return platform::Errorf("incompatible types for comparison: {} and {}", KindName(a.kind()), KindName(b.kind()));
}

// The order of two values that may be ordered: numbers with numbers, texts
// with texts, times with times.
Result<std::partial_ordering> order(const Value& a, const Value& b) {
  // Two Ints are compared as integers because converting to double would make 9007199254740992 and
  // 9007199254740993 equal.
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.AsInt() <=> b.AsInt();
  if (isNumber(a) && isNumber(b)) {
    double x = a.kind() == Kind::Int ? static_cast<double>(a.AsInt()) : a.AsDouble();
    double y = b.kind() == Kind::Int ? static_cast<double>(b.AsInt()) : b.AsDouble();
    // With a NaN the result is unordered, which callers must not take for any of less, equal or
    // greater.
    return x <=> y;
  }
  if (isTextual(a) && isTextual(b)) return a.AsText() <=> b.AsText();
  if (a.kind() == Kind::Time && b.kind() == Kind::Time) return a.AsTime() <=> b.AsTime();
  return Fail(incomparable(a, b));
}

// Equality for `eq` and `ne`: Null equals only Null and differs from every
// other basic value; lists, maps, records and JSON cannot be compared.
Result<bool> equal(const Value& a, const Value& b) {
  auto basic = [](const Value& v) {
    switch (v.kind()) {
      case Kind::List: case Kind::Map: case Kind::Record: case Kind::JSON: return false;
      default: return true;
    }
  };
  // Comes before the Null test, so comparing a list with Null is an error and not simply false.
  if (!basic(a) || !basic(b)) return Fail(incomparable(a, b));
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return a.AsBool() == b.AsBool();
  // Mixed kinds such as Bool with Int or Text with Int reach order and fail there; Int with Double
  // is compared by value, and Text with HTML by content.
  PLATFORM_ASSIGN_OR_RETURN(std::partial_ordering o, order(a, b));
  return o == std::partial_ordering::equivalent;
}

Result<Value> indexOf(const Value& x, const Value& key) {
  switch (x.kind()) {
    case Kind::Null: return Value();
    case Kind::Map:
      if (!isTextual(key)) return Fail(platform::Errorf("index of a map with a {} key", KindName(key.kind())));
      return x.AsMap().Get(key.AsText());
    case Kind::Record:
      if (!isTextual(key)) return Fail(platform::Errorf("index of a record with a {} key", KindName(key.kind())));
      return fieldOf(x, key.AsText());
    case Kind::List: {
      if (key.kind() != Kind::Int) return Fail(platform::Errorf("index of a list with a {} key", KindName(key.kind())));
      const List& l = x.AsList();
      int64_t i = key.AsInt();
      // The sign is tested first, since -1 cast to an unsigned type would become a huge index. For
      // a list of 3, indexes 0 to 2 pass.
      if (i < 0 || static_cast<uint64_t>(i) >= l.size()) {
        return Fail(platform::Errorf("index {} out of range of a list of {}", i, l.size()));
      }
      return l[static_cast<size_t>(i)];
    }
    default: return Fail(platform::Errorf("cannot index a {} value", KindName(x.kind())));
  }
}

}  // namespace

// Errors of a called template already name it and pass up unchanged; every
// other error gets the name and line of the action that failed.
Status Executor::fail(const Error& e) const {
  // Uses tmpl_ and line_ as they stand, so it must be called before another node or template moves
  // them.
  return Fail(platform::Wrap(fmt::format("template {}:{}", tmpl_->name, line_), e));
}

// Each running template gets its own stretch of vars_, starting at base_ with "$". With 3
// variables in the caller, base_ becomes 3 and "$" sits at index 3; lookups stop there, so the
// callee cannot see the caller's variables. The old state is restored on failure too, because the
// status is held until the end.
Status Executor::Run(const Template& t, const Value& dot) {
  const Template* saved_tmpl = tmpl_;
  size_t saved_vars = vars_.size();
  size_t saved_base = base_;
  tmpl_ = &t;
  base_ = vars_.size();
  vars_.emplace_back("$", dot);
  Status st = walk(t.body, dot);
  vars_.resize(saved_vars);
  base_ = saved_base;
  tmpl_ = saved_tmpl;
  return st;
}

Result<Value> Executor::lookupVar(const std::string& name) const {
  // Searches from the newest entry down, so an inner declaration hides an outer one of the same
  // name. The index runs one above the slot, which lets the unsigned counter stop at base_ even
  // when that is 0.
  for (size_t i = vars_.size(); i > base_; --i) {
    if (vars_[i - 1].first == name) return vars_[i - 1].second;
  }
  return Fail(platform::Errorf("undefined variable {}", name));
}

Result<Value> Executor::evalTerm(const Term& t, const Value& dot) {
  Value v;
  switch (t.kind) {
    case Term::Kind::Dot: v = dot; break;
    case Term::Kind::Var: {
      PLATFORM_ASSIGN_OR_RETURN(v, lookupVar(t.text));
      break;
    }
    case Term::Kind::String: v = t.text; break;
    case Term::Kind::Int: v = t.num; break;
    case Term::Kind::Bool: v = t.flag; break;
    case Term::Kind::Pipe: {
      PLATFORM_ASSIGN_OR_RETURN(v, evalPipeline(*t.pipe, dot));
      break;
    }
    case Term::Kind::Func: {
      // A function used as an operand is run as a call with no arguments and no piped value.
      Command c;
      c.terms.push_back(t);
      return evalCall(c, dot, nullptr);
    }
  }
  // Fields are read left to right, each from the result of the one before.
  for (const std::string& f : t.fields) {
    PLATFORM_ASSIGN_OR_RETURN(v, fieldOf(v, f));
  }
  return v;
}

// Arguments are evaluated only when arg(i) is called, which lets and, or and eq stop early. For `x
// | f a`, terms holds f and a, nargs is 2, arg(0) evaluates a and arg(1) is the piped x. arg may
// only be called with i below nargs, as it would otherwise read a piped value that may be null.
Result<Value> Executor::evalCall(const Command& c, const Value& dot, const Value* piped) {
  const Term& head = c.terms[0];
  size_t nargs = c.terms.size() - 1 + (piped ? 1 : 0);
  // Evaluates argument i (0-based; the piped value comes last).
  auto arg = [&](size_t i) -> Result<Value> {
    if (i + 1 < c.terms.size()) return evalTerm(c.terms[i + 1], dot);
    return *piped;
  };
  auto want = [&](size_t n) -> Status {
    if (nargs != n) return Fail(platform::Errorf("{} takes {} arguments, got {}", head.text, n, nargs));
    return platform::OK();
  };
  switch (head.builtin) {
    case Builtin::None: {
      // Unlike and and or, a function from the func pointer gets all its arguments evaluated
      // first, in order; the first failing one prevents the call.
      std::vector<Value> args;
      args.reserve(nargs);
      for (size_t i = 0; i < nargs; ++i) {
        PLATFORM_ASSIGN_OR_RETURN(Value a, arg(i));
        args.push_back(std::move(a));
      }
      auto r = (*head.func)(args);
      if (!r) return Fail(std::move(r.error()));
      return std::move(*r);
    }
    case Builtin::And:
    case Builtin::Or: {
      if (nargs < 1) return Fail(platform::Errorf("{} needs at least one argument", head.text));
      Value v;
      for (size_t i = 0; i < nargs; ++i) {
        PLATFORM_ASSIGN_OR_RETURN(v, arg(i));
        // And stops at the first falsy value, or at the first truthy one. The result is that value
        // itself, or the last argument if none stopped the loop, and not a Bool. Later arguments
        // are not evaluated, so their errors do not appear.
        if (v.Truthy() != (head.builtin == Builtin::And)) break;
      }
      return v;
    }
    case Builtin::Not: {
      PLATFORM_RETURN_IF_ERROR(want(1));
      PLATFORM_ASSIGN_OR_RETURN(Value v, arg(0));
      return !v.Truthy();
    }
    case Builtin::Eq: {
      if (nargs < 2) return Fail(platform::Error("eq needs at least two arguments"));
      PLATFORM_ASSIGN_OR_RETURN(Value a, arg(0));
      // True if the first argument equals at least one of the others. The loop ends at the first
      // match, but an incomparable argument before it is an error.
      for (size_t i = 1; i < nargs; ++i) {
        PLATFORM_ASSIGN_OR_RETURN(Value b, arg(i));
        PLATFORM_ASSIGN_OR_RETURN(bool same, equal(a, b));
        if (same) return true;
      }
      return false;
    }
    case Builtin::Ne: {
      PLATFORM_RETURN_IF_ERROR(want(2));
      PLATFORM_ASSIGN_OR_RETURN(Value a, arg(0));
      PLATFORM_ASSIGN_OR_RETURN(Value b, arg(1));
      PLATFORM_ASSIGN_OR_RETURN(bool same, equal(a, b));
      return !same;
    }
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: {
      PLATFORM_RETURN_IF_ERROR(want(2));
      PLATFORM_ASSIGN_OR_RETURN(Value a, arg(0));
      PLATFORM_ASSIGN_OR_RETURN(Value b, arg(1));
      // eq accepts Null and Bool, but neither has an order, so even `le` of two Nulls fails.
      if (a.kind() == Kind::Null || b.kind() == Kind::Null || a.kind() == Kind::Bool) {
        return Fail(incomparable(a, b));
      }
      PLATFORM_ASSIGN_OR_RETURN(std::partial_ordering o, order(a, b));
      // Each case names the outcomes it accepts instead of negating the opposite one, so an
      // unordered pair (a NaN) is false for all four.
      switch (head.builtin) {
        case Builtin::Lt: return o == std::partial_ordering::less;
        case Builtin::Le: return o == std::partial_ordering::less || o == std::partial_ordering::equivalent;
        case Builtin::Gt: return o == std::partial_ordering::greater;
        default: return o == std::partial_ordering::greater || o == std::partial_ordering::equivalent;
      }
    }
    case Builtin::Len: {
      PLATFORM_RETURN_IF_ERROR(want(1));
      PLATFORM_ASSIGN_OR_RETURN(Value v, arg(0));
      switch (v.kind()) {
        case Kind::Null: return 0;
        case Kind::Text:
        case Kind::HTML:
        // Counts bytes, not characters: a text holding only U+00E9 has length 2.
        case Kind::JSON: return static_cast<int64_t>(v.AsText().size());
        case Kind::List: return static_cast<int64_t>(v.AsList().size());
        case Kind::Map: return static_cast<int64_t>(v.AsMap().size());
        default: return Fail(platform::Errorf("len of a {} value", KindName(v.kind())));
      }
    }
    case Builtin::Index: {
      if (nargs < 2) return Fail(platform::Error("index needs a value and at least one key"));
      PLATFORM_ASSIGN_OR_RETURN(Value v, arg(0));
      // Each key indexes the result of the previous step, so `index m "a" 2` reads element 2 of
      // m's entry "a". Once a step gives Null, the remaining steps give Null as well.
      for (size_t i = 1; i < nargs; ++i) {
        PLATFORM_ASSIGN_OR_RETURN(Value k, arg(i));
        PLATFORM_ASSIGN_OR_RETURN(v, indexOf(v, k));
      }
      return v;
    }
  }
  return Value();
}

Result<Value> Executor::evalPipeline(const Pipeline& p, const Value& dot) {
  Value v;
  // Tells a first command, which gets no piped value, from a later one whose piped value happens
  // to be Null.
  bool have = false;
  for (const Command& c : p.cmds) {
    if (c.terms[0].kind == Term::Kind::Func) {
      PLATFORM_ASSIGN_OR_RETURN(v, evalCall(c, dot, have ? &v : nullptr));
    } else {
      // An operand that is not a function takes no input, so a value from an earlier command is
      // dropped here.
      PLATFORM_ASSIGN_OR_RETURN(v, evalTerm(c.terms[0], dot));
    }
    have = true;
  }
  return v;
}

Status Executor::walk(const std::vector<Node>& nodes, const Value& dot) {
  for (const Node& n : nodes) {
    line_ = n.line;
    switch (n.kind) {
      case Node::Kind::Text: out_ += n.text; break;
      case Node::Kind::Action: {
        auto v = evalPipeline(n.pipe, dot);
        if (!v) return fail(v.error());
        if (!n.pipe.decl.empty()) {
          // A declaration writes nothing. The variable stays until the enclosing if, with, range
          // or template cuts vars_ back, and it hides an older one of the same name.
          vars_.emplace_back(n.pipe.decl[0], std::move(*v));
          break;
        }
        auto st = Emit(out_, n.esc, *v);
        if (!st) return fail(st.error());
        break;
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        // Taken before the declaration, so that cutting back to it removes both the declared
        // variable and whatever the branch declared.
        size_t mark = vars_.size();
        auto v = evalPipeline(n.pipe, dot);
        if (!v) return fail(v.error());
        // Copied, not moved, because v is still needed for the test and as the dot of a with. The
        // variable is visible in the else branch too.
        if (!n.pipe.decl.empty()) vars_.emplace_back(n.pipe.decl[0], *v);
        Status st;
        if (v->Truthy()) {
          st = walk(n.body, n.kind == Node::Kind::With ? *v : dot);
        } else {
          st = walk(n.else_body, dot);
        }
        vars_.resize(mark);
        // Returned as it is: the inner walk has already added the position, and passing it to fail
        // would add a second one.
        if (!st) return st;
        break;
      }
      case Node::Kind::Range: {
        size_t mark = vars_.size();
        auto v = evalPipeline(n.pipe, dot);
        if (!v) return fail(v.error());
        Status st;
        auto iterate = [&](Value key, const Value& elem) -> Status {
          // Drops the variables of the previous round, including those the body declared, so vars_
          // does not grow with the number of elements.
          vars_.resize(mark);
          // A single declared variable gets the element; with two, the first gets the index or map
          // key and the second the element.
          if (n.pipe.decl.size() == 1) {
            vars_.emplace_back(n.pipe.decl[0], elem);
          } else if (n.pipe.decl.size() == 2) {
            vars_.emplace_back(n.pipe.decl[0], std::move(key));
            vars_.emplace_back(n.pipe.decl[1], elem);
          }
          return walk(n.body, elem);
        };
        size_t count = 0;
        switch (v->kind()) {
          case Kind::Null: break;
          case Kind::List:
            for (const Value& e : v->AsList()) {
              st = iterate(static_cast<int64_t>(count++), e);
              // Leaves only the for loop. The status is examined after the switch, once vars_ has
              // been cut back.
              if (!st) break;
            }
            break;
          case Kind::Map:
            for (const auto& [k, e] : v->AsMap().entries()) {
              ++count;
              st = iterate(k, e);
              if (!st) break;
            }
            break;
          default:
            line_ = n.line;
            return fail(platform::Errorf("range over a {} value", KindName(v->kind())));
        }
        vars_.resize(mark);
        if (!st) return st;
        // Null, an empty list and an empty map all end here with no rounds run, and the else body
        // is walked with the outer dot.
        if (count == 0) {
          st = walk(n.else_body, dot);
          vars_.resize(mark);
          if (!st) return st;
        }
        break;
      }
      case Node::Kind::Template: {
        // Stays Null when the call passes no argument, so the called template does not inherit the
        // caller's dot.
        Value arg;
        if (n.has_pipe) {
          auto v = evalPipeline(n.pipe, dot);
          if (!v) return fail(v.error());
          arg = std::move(*v);
        }
        // The result is used without a test, so each called name must be in by_name before
        // execution starts.
        auto it = set_.by_name.find(n.text);
        // Walking the called template moves line_ to its lines, and Run restores the template and
        // variables but not the line.
        int saved_line = line_;
        PLATFORM_RETURN_IF_ERROR(Run(*it->second, arg));
        line_ = saved_line;
        break;
      }
    }
  }
  return platform::OK();
}

}  // namespace htmltmpl::detail
