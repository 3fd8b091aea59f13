// An HTML template engine with contextual escaping decided when the set is
// parsed.
//
// Files hold `{{define "name"}}…{{end}}` blocks at top level (text outside them
// must be white space); names are global across the files of one set. Inside
// a define the action language is:
//
//   {{/* comment */}}             comments; `{{- ` and ` -}}` trim white space
//   {{.}} {{.A.B}} {{$x.A}} {{$}} operands: the dot, fields, variables
//   {{"text"}} {{42}} {{true}}    literals ("…" with \" \\ \n \t \uXXXX)
//   {{(f .X).Field}}              a parenthesised pipeline and its fields
//   {{f a b}} {{a | f b}}         calls; a piped value becomes the last argument
//   {{$x := pipeline}}            a variable, visible to the enclosing {{end}}
//   {{if p}}…{{else if p}}…{{else}}…{{end}}
//   {{range p}}…{{else}}…{{end}}  also `range $v := p` and `range $i, $v := p`
//   {{with p}}…{{else}}…{{end}}   the dot becomes the value inside
//   {{template "name" pipeline}}  a literal name; the pipeline may be omitted
//
// Built-in functions: `and`, `or` (short-circuit, give the deciding operand),
// `not`, `eq a b c…` (a equals any of the others), `ne`, `lt`, `le`, `gt`, `ge`
// (Int with Int or Double, Text with Text; other mixes are an error), `len`
// (of a text in bytes, a list, a map; Null is 0) and `index x k…` (a list by
// Int, a map by Text, giving the map's zero element for a missing key).
// Registered functions come from the `FuncMap` given to `Parse`.
//
// Not supported, refused at parse time: `block`, dynamic template names,
// `break`/`continue`, `printf` and friends, arithmetic, `=` re-assignment,
// fields with arguments, and any cycle of template calls.
//
// Escaping. An HTML tokenizer runs over each define's static text and fixes
// the context of every action before anything is executed:
//
//   context                              | output of a value
//   -------------------------------------+--------------------------------------
//   text, RCDATA (textarea, title),      | & < > " ' as entities; NUL and
//   quoted attribute values              | invalid UTF-8 as U+FFFD
//   URL attribute, at the value's start  | schemes other than http, https and
//                                        | mailto give "#ZgotmplZ"; bytes
//                                        | outside the URL set percent-encoded
//   URL attribute, after text, before ?# | escaped as one path segment (':'
//                                        | too while the text before it could
//                                        | still be a scheme, as in "java")
//   URL attribute, after ? or #          | query-component escaping
//   JavaScript (on*, hx-on*, hx-vals,    | a JSON literal with < > & ' " `
//   hx-headers, hx-vars, hx-request,     | U+2028 U+2029 as \u escapes
//   Alpine x-*, @*, :*; <script>)        |
//   <script type="application/json">     | TrustedJSON checked and written as
//                                        | is (< > & U+2028 U+2029 escaped);
//                                        | any other value JSON-encoded
//   style attribute                      | only [-+.#%,0-9A-Za-z ]*, else
//                                        | "ZgotmplZ"
//   hx-trigger                           | Int, Double or Bool only, else an
//                                        | execution error
//
// Attribute names are classified after lower-casing and dropping a leading
// "data-". URL attributes: href, src, action, formaction, poster, cite,
// hx-get/post/put/patch/delete, hx-push-url, hx-replace-url and any name that
// contains "url", "uri" or "src" or ends in ":href" (and a few legacy URL
// attributes: ping, background, longdesc, usemap, codebase, classid, archive,
// manifest, icon, data, profile). Leading blanks of a URL value keep it at its
// start. Output in attribute values is also escaped for the attribute.
//
// Refused when the set is parsed: an action in a tag name, an attribute name,
// an unquoted attribute value, an HTML comment, a `<style>` body or other raw
// text element, a script of an unknown type, inside a JavaScript string,
// template literal, regular expression or comment, or in `srcdoc`; a
// `{{template}}` anywhere but in HTML text; a define that does not end in HTML
// text; a static ':' after an action in a URL whose scheme is still open
// (`href="{{.}}:x"`); `if`/`with` branches that end in different contexts and `range` bodies
// that do not end where they began; unknown functions, variables and
// templates. Control actions may stand inside a tag
// (`<option{{if .Sel}} selected{{end}}>`).
//
// Errors read "template NAME:LINE: message", NAME being the define (or the
// file, outside any define) and LINE the line in its file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/htmltmpl/value.h"
#include "internal/platform/errors.h"

namespace htmltmpl {

// A registered function: it gets its arguments in order (a piped value last)
// and checks their number and kinds itself. An error it returns ends the
// render; its text is given as it stands after the "template NAME:LINE: "
// prefix (e.g. "dict: odd number of arguments"). Functions are called from
// rendering threads and must be safe to call from several at once.
using Func = std::function<platform::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// One template file: its name (for errors) and its text.
struct File {
  std::string name;
  std::string_view text;
};

class Set {
 public:
  // An empty set: every Execute fails with "template NAME: not defined".
  Set();

  // Parses every file into one set and checks it as a whole (escaping
  // contexts, names, calls). The texts are copied; `files` may go away after.
  static platform::Result<Set> Parse(std::span<const File> files, FuncMap funcs);

  // Renders the define `name` with `data` as its dot and `$`, appending to
  // `out`. On an error, what was rendered before it stays in `out`. Read-only:
  // any number of threads may execute one set at once.
  platform::Status Execute(std::string& out, std::string_view name, const Value& data) const;

  // Whether the set defines `name`.
  bool Has(std::string_view name) const;

  struct Impl;

 private:
  explicit Set(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace htmltmpl
