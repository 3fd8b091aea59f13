// The parsed form of a template set, shared by the parser, the context
// analysis and the executor. Not part of the package's interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/htmltmpl/template.h"
#include "internal/htmltmpl/value.h"
#include "internal/platform/errors.h"

namespace htmltmpl::detail {

// How an action's value is written, decided by the context analysis.
enum class Esc : uint8_t {
  None,         // not an output action (declarations, or not analysed yet)
  HTML,         // HTML text: SafeHTML verbatim, everything else escaped
  RCDATA,       // textarea, title: always escaped
  Attr,         // a quoted attribute value of no special kind
  URLStart,     // a URL attribute, at the start of its value
  URLPath,      // a URL attribute, after static text and before ? or #
  URLPathNoScheme,  // the same while the text before could be a scheme: ':' escaped too
  URLQuery,     // a URL attribute, after ?
  URLFragment,  // a URL attribute, after #
  JSAttr,       // a JavaScript attribute
  JS,           // a <script> element
  JSON,         // a JSON <script> element
  Style,        // a style attribute
  Trigger,      // hx-trigger
};

enum class Builtin : uint8_t { None, And, Or, Not, Eq, Ne, Lt, Le, Gt, Ge, Len, Index };

struct Pipeline;

// One operand: a term and the fields read from it (`.A.B`, `$x.A`, `(p).A`).
struct Term {
  enum class Kind : uint8_t { Dot, Var, String, Int, Bool, Pipe, Func } kind = Kind::Dot;
  std::string text;  // variable name ("$" included), string literal, function name
  int64_t num = 0;
  bool flag = false;
  std::vector<std::string> fields;
  std::shared_ptr<const Pipeline> pipe;  // for Kind::Pipe
  Builtin builtin = Builtin::None;       // for Kind::Func
  const Func* func = nullptr;            // for Kind::Func when not a builtin
};

// A function call (first term a Func) or a single operand.
struct Command {
  std::vector<Term> terms;
};

struct Pipeline {
  std::vector<std::string> decl;  // declared variables: none, one, or two (range)
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind : uint8_t { Text, Action, If, Range, With, Template } kind = Kind::Text;
  int line = 0;
  std::string text;  // Text: the bytes; Template: the called name
  Pipeline pipe;     // Action, If, Range, With, Template (may be empty for Template)
  bool has_pipe = false;
  Esc esc = Esc::None;  // Action
  std::vector<Node> body;
  std::vector<Node> else_body;
};

struct Template {
  std::string name;
  std::string file;
  int line = 0;
  std::vector<Node> body;
  std::vector<std::pair<std::string, int>> calls;  // called names with the line of the call
};

// "template NAME:LINE: message".
platform::Error ErrorAt(std::string_view name, int line, std::string_view message);

// Parses one file's defines, appending them to `out`.
platform::Status ParseFile(const File& file, const FuncMap& funcs, std::vector<Template>& out);

// Fixes the escaping context of every action in `t` (filling Node::esc), or
// refuses the template.
platform::Status Analyze(Template& t);

// Writes `v` as context `esc` requires. The error (a value that cannot be
// written there) has no position; the caller adds it.
platform::Status Emit(std::string& out, Esc esc, const Value& v);

// The value as plain text, for the contexts that print texts: Null is "",
// Bool, Int, Double, Text, HTML and JSON print; the other kinds are an error.
platform::Result<std::string> PrintText(const Value& v);

// Escapers shared by the contexts.
void AppendHTMLEscaped(std::string& out, std::string_view s);

// Appends the UTF-8 form of a code point; NUL, surrogates and values above
// U+10FFFF become U+FFFD.
void AppendUTF8(std::string& out, uint32_t r);

}  // namespace htmltmpl::detail

namespace htmltmpl {

struct Set::Impl {
  FuncMap funcs;
  std::vector<detail::Template> templates;
  std::map<std::string, const detail::Template*, std::less<>> by_name;
};

}  // namespace htmltmpl
