/*
 * Exercises the template engine from source text to output through Set::Parse and Set::Execute.
 * Table rows go through runCases and render, which wraps a body in a define named "t", and come
 * back as an Outcome that tells the phase reached and the output or error text. The other tests
 * call renderFiles or use Set directly, where several files, leftover output or parallel use
 * matter. Error texts in the tables are matched in part, so changing a message's wording can fail
 * rows here.
 */
#include "internal/htmltmpl/template.h"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace htmltmpl {
namespace {

using platform::Fail;
using platform::Result;

// How far a template got: ParseError means Set::Parse refused it, ExecError that it parsed but
// Execute failed, and Output that both succeeded.
enum class Want { Output, ParseError, ExecError };

// The phase travels with the text so that a refusal which slips from parsing to rendering fails
// its case even when the message stays the same.
struct Outcome {
  Want phase;
  std::string text;  // the output, or the error text
};

// None of these names is built in, so templates reach them through the FuncMap, and a set parsed
// without this map refuses them.
FuncMap testFuncs() {
  FuncMap f;
  // upper: ASCII upper case of a text.
  f["upper"] = [](std::span<const Value> args) -> Result<Value> {
    // The engine leaves the number and kinds of arguments to the function, so this comes before
    // AsText is called on the argument.
    if (args.size() != 1 || args[0].kind() != Kind::Text) return Fail(platform::Error("upper: want one text"));
    std::string s = args[0].AsText();
    // 'a' is 97 and 'A' is 65, hence the 32. Bytes outside a to z, those of UTF-8 text among them,
    // pass through unchanged.
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return Value(s);
  };
  // cat: its arguments printed and joined with "+", to show argument order.
  f["cat"] = [](std::span<const Value> args) -> Result<Value> {
    std::string s;
    for (const Value& a : args) {
      // Depends on what is already in s and not on the position, so "cat 1 2" gives "1+2", while
      // an empty first text adds no leading "+".
      if (!s.empty()) s += "+";
      // Kinds other than Int and Text come out as "?" instead of failing, so a case that passes
      // one would show it in the output.
      s += a.kind() == Kind::Int ? std::to_string(a.AsInt()) : a.kind() == Kind::Text ? a.AsText() : "?";
    }
    return Value(s);
  };
  // Ignores its arguments. The "function error" case expects this text unchanged after "template
  // t:1: ", which shows that the engine adds the position and nothing else.
  f["fails"] = [](std::span<const Value>) -> Result<Value> {
    return Fail(platform::Error("dict: odd number of arguments"));
  };
  // Returns a record so that a field can be read from a call's result: (badge "info").Class gives
  // "pill-info". Without arguments the class is "pill-none".
  f["badge"] = [](std::span<const Value> args) -> Result<Value> {
    Record r;
    r.Add("Class", "pill-" + (args.empty() ? std::string("none") : args[0].AsText()));
    return Value(std::move(r));
  };
  return f;
}

// Parses the files and renders `name` with `data`.
Outcome renderFiles(const std::vector<File>& files, std::string_view name, const Value& data) {
  auto set = Set::Parse(files, testFuncs());
  // Returns before Execute, so an Outcome with ExecError or Output also tells that the whole set
  // passed the checks at parse time.
  if (!set) return {Want::ParseError, set.error().text()};
  std::string out;
  auto st = set->Execute(out, name, data);
  // What was rendered before the error is dropped here; the test on partial output therefore uses
  // Set directly.
  if (!st) return {Want::ExecError, st.error().text()};
  return {Want::Output, out};
}

// Renders one template body named "t".
Outcome render(std::string_view body, const Value& data) {
  std::string src = "{{define \"t\"}}" + std::string(body) + "{{end}}";
  return renderFiles({File{"t.html", src}}, "t", data);
}

struct Case {
  std::string name;
  std::string body;
  // Serves as both the dot and "$" of the define.
  Value data;
  Want phase;
  std::string want;  // the exact output, or a part of the error text
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the row's name and body into a failure report, since the assertions below stand on the
    // same lines for every row.
    SCOPED_TRACE(c.name + ": " + c.body);
    Outcome got = render(c.body, c.data);
    // A wrong phase ends runCases at once, so the rows after it are not run. A wrong text, checked
    // with EXPECT below, lets the loop go on.
    ASSERT_EQ(got.phase, c.phase) << got.text;
    if (c.phase == Want::Output) {
      EXPECT_EQ(got.text, c.want);
    } else {
      // Looks for a part of the message, so a row can leave out the "template t:1: " prefix when
      // the line is not its point.
      EXPECT_NE(got.text.find(c.want), std::string::npos) << got.text;
    }
  }
}

// Fields are added in the order written, and the JSON rows rely on that: a record built with "b"
// before "a" is expected as {"b":…,"a":…}.
Value rec(std::initializer_list<std::pair<std::string, Value>> fields) {
  Record r;
  for (const auto& [k, v] : fields) r.Add(k, v);
  return r;
}

// Feeds hostile or awkward values to each output context and compares the exact result. One value
// can take several forms: "идёт" stays as it is in a title attribute, becomes a quoted literal in
// a script, the same literal with &#34; for its quotes in onclick, and %D0%B8%D0%B4%D1%91%D1%82 in
// a URL query. SafeHTML passes unescaped in HTML text alone: in an attribute or a title its "<"
// still becomes &lt;.
TEST(HTMLTemplateTest, EscapingContexts) {
  // The two keys are set in the order b, a, while the composite JavaScript case expects "a" first:
  // maps are written in key order, unlike records, which keep the order of their fields.
  Map counts;
  counts.Set("b", 2).Set("a", "x<y");
  // In URLs the static text before a value decides. After "/ips/" the colons of 2001:db8::1 stay
  // but "/" becomes %2F; after "java" a colon becomes %3A, since "script:" would complete a
  // scheme. With "{{.}}{{.}}" and "a/b:c", the first is the start of a URL and stays "a/b:c", and
  // the second becomes "a%2Fb%3Ac". In the invalid UTF-8 row the length 7 is given because the
  // text holds a NUL; each bad byte and the NUL turn into one U+FFFD, so the cut-off \xE2\x82
  // gives two.
  runCases({
      {"text", "<p>{{.}}</p>", "<b>\"x\"&'y'", Want::Output, "<p>&lt;b&gt;&#34;x&#34;&amp;&#39;y&#39;</p>"},
      {"text keeps Russian", "<p>Итоги: {{.}}</p>", "завершённых — «5» · ≈", Want::Output,
       "<p>Итоги: завершённых — «5» · ≈</p>"},
      {"Russian in attributes, URLs and scripts",
       "<b title=\"{{.}}\" onclick=\"f({{.}})\"><a href=\"/q?s={{.}}\"></a><script>x={{.}}</script>",
       "идёт", Want::Output,
       "<b title=\"идёт\" onclick=\"f(&#34;идёт&#34;)\"><a href=\"/q?s=%D0%B8%D0%B4%D1%91%D1%82\"></a>"
       "<script>x=\"идёт\"</script>"},
      {"invalid UTF-8 and NUL", "{{.}}", std::string("a\xFF" "b\0c\xE2\x82", 7), Want::Output,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"safe HTML in text", "<div>{{.}}</div>", SafeHTML{"<b>ok</b>"}, Want::Output, "<div><b>ok</b></div>"},
      {"safe HTML in attribute is escaped", "<div title=\"{{.}}\">", SafeHTML{"<b>"}, Want::Output,
       "<div title=\"&lt;b&gt;\">"},
      {"null prints nothing", "[{{.}}]", Value(), Want::Output, "[]"},
      {"numbers and flags", "{{.A}} {{.B}} {{.C}}", rec({{"A", -7}, {"B", true}, {"C", 1.5}}), Want::Output,
       "-7 true 1.5"},
      {"attribute", "<a title=\"{{.}}\" class='{{.}}'>", "a\"b'c", Want::Output,
       "<a title=\"a&#34;b&#39;c\" class='a&#34;b&#39;c'>"},
      {"unquoted static value beside an action", "<a class=x href=\"{{.}}\">", "/y", Want::Output,
       "<a class=x href=\"/y\">"},
      {"RCDATA textarea", "<textarea>{{.}}</textarea>", "</textarea><script>", Want::Output,
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"RCDATA title ignores SafeHTML", "<title>{{.}}</title>", SafeHTML{"<i>"}, Want::Output,
       "<title>&lt;i&gt;</title>"},
      {"URL javascript scheme", "<a href=\"{{.}}\">", "javascript:alert(1)", Want::Output,
       "<a href=\"#ZgotmplZ\">"},
      {"URL scheme in other case and with a blank", "<a href=\"{{.}}\"><img src=\"{{.}}\">", " JavaScript:x",
       Want::Output, "<a href=\"#ZgotmplZ\"><img src=\"#ZgotmplZ\">"},
      {"URL data scheme", "<a href=\"{{.}}\">", "data:text/html,x", Want::Output, "<a href=\"#ZgotmplZ\">"},
      {"URL allowed schemes", "<a href=\"{{.A}}\"><a href=\"{{.B}}\"><a href=\"{{.C}}\">",
       rec({{"A", "HTTPS://x/"}, {"B", "mailto:a@b"}, {"C", "/ips/2001:db8::1"}}), Want::Output,
       "<a href=\"HTTPS://x/\"><a href=\"mailto:a@b\"><a href=\"/ips/2001:db8::1\">"},
      {"URL start normalised", "<a href=\"{{.}}\">", "https://x/a b\"<c>%2F%zz&q=1", Want::Output,
       "<a href=\"https://x/a%20b%22%3Cc%3E%2F%25zz&amp;q=1\">"},
      {"URL path segment", "<a href=\"/ips/{{.}}\">", "a/../../logout?x#y", Want::Output,
       "<a href=\"/ips/a%2F..%2F..%2Flogout%3Fx%23y\">"},
      {"URL path keeps IPv6 colons", "<a hx-post=\"/ips/{{.}}/recheck\">", "2001:db8::1 %", Want::Output,
       "<a hx-post=\"/ips/2001:db8::1%20%25/recheck\">"},
      {"URL path of non-ASCII", "<a href=\"/x/{{.}}\">", "ё", Want::Output, "<a href=\"/x/%D1%91\">"},
      {"URL query", "<a href=\"/ips?q={{.}}&amp;s={{.}}\">", "a&b=c d", Want::Output,
       "<a href=\"/ips?q=a%26b%3Dc+d&amp;s=a%26b%3Dc+d\">"},
      {"URL query after a decoded entity", "<a href=\"/ips&#63;q={{.}}\">", "a/b", Want::Output,
       "<a href=\"/ips&#63;q=a%2Fb\">"},
      {"URL start after blanks", "<a href=\" {{.}}\">", "javascript:alert(1)", Want::Output,
       "<a href=\" #ZgotmplZ\">"},
      {"URL value after a possible scheme prefix", "<a href=\"java{{.}}\">", "script:alert(1)", Want::Output,
       "<a href=\"javascript%3Aalert%281%29\">"},
      {"URL value after a second action", "<a href=\"{{.}}{{.}}\">", "a/b:c", Want::Output,
       "<a href=\"a/b:ca%2Fb%3Ac\">"},
      {"SVG xlink:href", "<svg><a xlink:href=\"{{.}}\"></a></svg>", "javascript:x", Want::Output,
       "<svg><a xlink:href=\"#ZgotmplZ\"></a></svg>"},
      {"URL fragment", "<a href=\"/x#{{.}}\">", "a b#", Want::Output, "<a href=\"/x#a%20b%23\">"},
      {"URL-like attribute names", "<img data-src=\"{{.}}\"><a hx-push-url=\"{{.}}\"><b x-url=\"{{.}}\">",
       "javascript:1", Want::Output,
       "<img data-src=\"#ZgotmplZ\"><a hx-push-url=\"#ZgotmplZ\"><b x-url=\"&#34;javascript:1&#34;\">"},
      {"style number", "<i style=\"width:{{.}}%\">", "42.5", Want::Output, "<i style=\"width:42.5%\">"},
      {"style injection", "<i style=\"width:{{.}}%\">", "1;background:url(x)", Want::Output,
       "<i style=\"width:ZgotmplZ%\">"},
      {"JS attribute literal", "<b onclick=\"f({{.}})\">", "x');alert(1)//", Want::Output,
       "<b onclick=\"f(&#34;x\\u0027);alert(1)//&#34;)\">"},
      {"JS attribute escapes", "<b onclick=\"f({{.}})\">", "<\"&`\\\n\xE2\x80\xA8", Want::Output,
       "<b onclick=\"f(&#34;\\u003c\\u0022\\u0026\\u0060\\\\\\n\\u2028&#34;)\">"},
      {"JS attribute numbers and null", "<b onclick=\"f({{.A}}, {{.B}}, {{.C}}, {{.D}})\">",
       rec({{"A", 42}, {"B", false}, {"C", Value()}, {"D", 0.25}}), Want::Output,
       "<b onclick=\"f(42, false, null, 0.25)\">"},
      {"JS attribute composite", "<b onclick=\"f({{.}})\">",
       rec({{"L", List{1, "a"}}, {"M", counts}}), Want::Output,
       "<b onclick=\"f({&#34;L&#34;:[1,&#34;a&#34;],&#34;M&#34;:{&#34;a&#34;:&#34;x\\u003cy&#34;,&#34;b&#34;:2}})\">"},
      {"htmx on attribute with data- prefix", "<b data-hx-on:click=\"{{.}}\">", "alert(1)", Want::Output,
       "<b data-hx-on:click=\"&#34;alert(1)&#34;\">"},
      {"Alpine attributes", "<b x-data=\"{ n: {{.}} }\" @click=\"go({{.}})\" :class=\"{{.}}\">", "a",
       Want::Output, "<b x-data=\"{ n: &#34;a&#34; }\" @click=\"go(&#34;a&#34;)\" :class=\"&#34;a&#34;\">"},
      {"hx-vals", "<b hx-vals='{\"id\": {{.}}}'>", "a'b", Want::Output,
       "<b hx-vals='{\"id\": &#34;a\\u0027b&#34;}'>"},
      {"hx-trigger number", "<div hx-trigger=\"every {{.}}s\">", 5, Want::Output, "<div hx-trigger=\"every 5s\">"},
      {"hx-trigger flag", "<div hx-trigger=\"load[{{.}}]\">", true, Want::Output,
       "<div hx-trigger=\"load[true]\">"},
      {"hx-trigger text", "<div hx-trigger=\"every {{.}}s\">", "5", Want::ExecError,
       "template t:1: hx-trigger takes only numbers and booleans"},
      {"script", "<script>var x = {{.}};</script>", "</script><b>", Want::Output,
       "<script>var x = \"\\u003c/script\\u003e\\u003cb\\u003e\";</script>"},
      {"script comparison without blanks", "<script>if (i<{{.}}) {}</script>", 3, Want::Output,
       "<script>if (i<3) {}</script>"},
      {"script division", "<script>var x = 10 / {{.}};</script>", 2, Want::Output,
       "<script>var x = 10 / 2;</script>"},
      {"script after a regexp and a comment", "<script>a = /'/.test(s) /* ' */ // '\nb = {{.}}</script>", 1,
       Want::Output, "<script>a = /'/.test(s) /* ' */ // '\nb = 1</script>"},
      {"upper-case script tag", "<SCRIPT>x = {{.}}</SCRIPT>{{.}}", "<", Want::Output,
       "<SCRIPT>x = \"\\u003c\"</SCRIPT>&lt;"},
      {"JSON script with trusted JSON", "<script type=\"application/json\" id=\"d\">{{.}}</script>",
       TrustedJSON{"{\"a\":\"</script>&\xE2\x80\xA9\",\"z\":1.50, \"b\":[ ]}"}, Want::Output,
       "<script type=\"application/json\" id=\"d\">"
       "{\"a\":\"\\u003c/script\\u003e\\u0026\\u2029\",\"z\":1.50, \"b\":[ ]}</script>"},
      {"JSON script with a record", "<script type=\"application/json\">{{.}}</script>",
       rec({{"b", "</"}, {"a", 1}}), Want::Output,
       "<script type=\"application/json\">{\"b\":\"\\u003c/\",\"a\":1}</script>"},
      {"JSON script with invalid trusted JSON", "<script type=\"application/json\">{{.}}</script>",
       TrustedJSON{"{\"a\":"}, Want::ExecError, "template t:1: invalid trusted JSON"},
      {"trusted JSON in a JS attribute", "<b onclick=\"f({{.}})\">", TrustedJSON{"{\"a\":\"'\"}"},
       Want::Output, "<b onclick=\"f({&#34;a&#34;:&#34;\\u0027&#34;})\">"},
      {"JS attribute with && and legacy references", "<b x-show=\"a&&b\" onclick=\"f(&quot;x&quot) + g({{.}})\">",
       1, Want::Output, "<b x-show=\"a&&b\" onclick=\"f(&quot;x&quot) + g(1)\">"},
      {"conditional attribute inside a tag", "<option value=\"{{.V}}\"{{if .Sel}} selected{{end}}>",
       rec({{"V", "a&b"}, {"Sel", true}}), Want::Output, "<option value=\"a&amp;b\" selected>"},
      {"conditional attribute after the tag name", "<div{{if .}} hidden{{else}} class=\"x\"{{end}}>", false,
       Want::Output, "<div class=\"x\">"},
      {"URL chosen in branches", "<a href=\"{{if .}}{{.}}{{else}}#{{end}}\">", "/x y", Want::Output,
       "<a href=\"/x%20y\">"},
      {"branches both end in text", "{{if .}}<b>{{end}}x", true, Want::Output, "<b>x"},
      {"comment then action", "<!-- a > b --> <!----> {{.}}", "<", Want::Output, "<!-- a > b --> <!----> &lt;"},
      {"attribute value holding >", "<a title=\"a>b\" href=\"{{.}}\">", "/x", Want::Output,
       "<a title=\"a>b\" href=\"/x\">"},
  });
}

// The data is null in every row and is not looked at, because Parse must fail first. Refusals come
// from successive steps: splitting into tokens, parsing, the check of called names, the cycle
// check and the context analysis. A body with faults of two kinds reports the one from the earlier
// step, so a new row should hold a single fault.
TEST(HTMLTemplateTest, RefusedAtParse) {
  // Several rows rest on what an action's value could do to the text around it. In
  // "{{.}}:alert(1)" the value "javascript" would complete a scheme. In "/x{{if
  // .A}}?a=1{{end}}&b={{.B}}" the value of .B would stand in the query or in the path depending on
  // .A, so no single escaping fits. In the "missing end" row the {{end}} that render appends
  // closes the if, which leaves the define itself open.
  runCases({
      {"action as an attribute", "<div {{.}}>", Value(), Want::ParseError,
       "template t:1: action inside a tag outside any attribute value"},
      {"action in an attribute name", "<div a{{.}}=\"x\">", Value(), Want::ParseError, "action in an attribute name"},
      {"action in a tag name", "<d{{.}}>", Value(), Want::ParseError, "action in a tag name"},
      {"action after <", "<{{.}}>", Value(), Want::ParseError, "action after the incomplete markup"},
      {"unquoted value", "<div class={{.}}>", Value(), Want::ParseError, "action in an unquoted attribute value"},
      {"unquoted value after text", "<div class=a{{.}}>", Value(), Want::ParseError,
       "action in an unquoted attribute value"},
      {"HTML comment", "<!-- {{.}} -->", Value(), Want::ParseError, "action in an HTML comment"},
      {"style element", "<style>p { color: {{.}} }</style>", Value(), Want::ParseError, "action inside <style>"},
      {"script of unknown type", "<script type=\"text/template\">{{.}}</script>", Value(), Want::ParseError,
       "action inside a script of type \"text/template\""},
      {"action in the script type", "<script type=\"{{.}}\"></script>", Value(), Want::ParseError,
       "action in the type of a script"},
      {"scheme completed after an action", "<a href=\"{{.}}:alert(1)\">", Value(), Want::ParseError,
       "':' after an action could complete a URL scheme"},
      {"range variable in else", "{{range $v := .}}{{else}}{{$v}}{{end}}", Value(), Want::ParseError,
       "undefined variable $v"},
      {"srcdoc", "<iframe srcdoc=\"{{.}}\"></iframe>", Value(), Want::ParseError, "action in attribute srcdoc"},
      {"JS attribute string", "<b onclick=\"f('{{.}}')\">", Value(), Want::ParseError,
       "action inside a JavaScript string"},
      {"JS attribute string by reference", "<b onclick=\"f(&#39;{{.}}&#39;)\">", Value(), Want::ParseError,
       "action inside a JavaScript string"},
      {"JS attribute string opened by a legacy reference", "<b onclick=\"f(&quot + {{.}})\">", Value(),
       Want::ParseError, "action inside a JavaScript string"},
      {"JS attribute with an unknown reference", "<b onclick=\"f(&grave;{{.}}&grave;)\">", Value(),
       Want::ParseError, "unsupported character reference"},
      {"hx-vals string", "<b hx-vals='{\"id\": \"{{.}}\"}'>", Value(), Want::ParseError,
       "action inside a JavaScript string"},
      {"script string", "<script>x = \"a{{.}}\"</script>", Value(), Want::ParseError,
       "action inside a JavaScript string"},
      {"script template literal", "<script>x = `a{{.}}`</script>", Value(), Want::ParseError,
       "inside a JavaScript template literal"},
      {"script line comment", "<script>// {{.}}\n</script>", Value(), Want::ParseError,
       "inside a JavaScript comment"},
      {"script regexp", "<script>x = /a{{.}}/</script>", Value(), Want::ParseError,
       "inside a JavaScript regular expression"},
      {"script regexp after return", "<script>function f(){return /{{.}}/}</script>", Value(), Want::ParseError,
       "inside a JavaScript regular expression"},
      {"JSON script string", "<script type=\"application/json\">{\"a\":\"{{.}}\"}</script>", Value(),
       Want::ParseError, "inside a JavaScript string"},
      {"branches end in different contexts", "{{if .X}}<a href=\"x{{end}}\">", Value(), Want::ParseError,
       "template t:1: {{if}} branches end in different contexts"},
      {"with branches", "{{with .X}}<b title=\"{{else}}<b>{{end}}\">", Value(), Want::ParseError,
       "{{with}} branches end in different contexts"},
      {"range body ends elsewhere", "{{range .}}<a href=\"{{end}}\">", Value(), Want::ParseError,
       "{{range}} body ends in"},
      {"URL part left ambiguous", "<a href=\"/x{{if .A}}?a=1{{end}}&b={{.B}}\">", Value(), Want::ParseError,
       "left the URL part ambiguous"},
      {"unquoted value in a branch", "<a href={{if .}}x{{end}}>", Value(), Want::ParseError,
       "unquoted attribute value"},
      {"template in an attribute", "<b title=\"{{template \"t2\"}}\">{{end}}{{define \"t2\"}}", Value(), Want::ParseError,
       "{{template}} in value of attribute title, allowed only in HTML text"},
      {"define ends inside a tag", "<a href=\"x", Value(), Want::ParseError,
       "template ends in value of attribute href"},
      {"define ends in a script", "<script>", Value(), Want::ParseError, "template ends in <script>"},
      {"self call", "{{template \"t\" .}}", Value(), Want::ParseError, "recursive call of template \"t\""},
      {"unknown template", "{{template \"nope\"}}", Value(), Want::ParseError, "no such template \"nope\""},
      {"unknown function", "{{printf \"%d\" 1}}", Value(), Want::ParseError, "function \"printf\" not defined"},
      {"block", "{{block \"b\" .}}{{end}}", Value(), Want::ParseError, "{{block}} is not supported"},
      {"break", "{{range .}}{{break}}{{end}}", Value(), Want::ParseError, "{{break}} is not supported"},
      {"dynamic template name", "{{template .Name}}", Value(), Want::ParseError, "takes a literal name"},
      {"re-assignment", "{{$x := 1}}{{$x = 2}}", Value(), Want::ParseError, "re-assignment of $x"},
      {"field with arguments", "{{.Method 1}}", Value(), Want::ParseError, "fields with arguments"},
      {"pipe into a field", "{{1 | .A}}", Value(), Want::ParseError, "cannot pipe a value into a non-function"},
      {"undefined variable", "{{$y}}", Value(), Want::ParseError, "undefined variable $y"},
      {"variable out of scope", "{{with $v := .}}{{end}}{{$v}}", Value(), Want::ParseError,
       "undefined variable $v"},
      {"arithmetic", "{{1 + 2}}", Value(), Want::ParseError, "unexpected \"+\""},
      {"missing end", "{{if .}}x", Value(), Want::ParseError, "missing {{end}}"},
      {"else with a condition other than if", "{{range .}}{{else with .}}{{end}}", Value(), Want::ParseError,
       "only {{else if}} may follow {{else}}"},
      {"nested define", "{{define \"u\"}}{{end}}", Value(), Want::ParseError, "{{define}} inside a define"},
  });
}

// Covers what templates compute, mostly in plain text where escaping does not get in the way. Rows
// that expect ExecError parse without complaint, since field names, kinds of values and the number
// of arguments to a built-in function are checked only while rendering.
TEST(HTMLTemplateTest, Semantics) {
  Map sorted;
  // Set out of order on purpose: the range cases expect a, b, c, so they would fail if maps kept
  // the order of insertion.
  sorted.Set("b", 2).Set("c", 3).Set("a", 1);
  // The value given here is the map's zero element: a missing key such as "queued" prints 0. The
  // map above has none, so its missing key gives null, which prints nothing.
  Map counts{Value(0)};
  counts.Set("done", 4);
  Record methods;
  // Captured by reference, so copies of the record share one counter, and it must outlive
  // runCases. The output "m1 m2" for two reads of .Label shows that a method is called again on
  // each read.
  int calls = 0;
  methods.AddMethod("Label", [&calls]() -> Result<Value> { return Value(fmt::format("m{}", ++calls)); });
  // The error has no position of its own; its row expects "template t:1: " to be put in front.
  methods.AddMethod("Broken", []() -> Result<Value> { return Fail(platform::Error("no clock")); });
  // Holds one of each shape the rows need: a record in a record, a null, a list of two and an
  // empty list. Null and the empty list count as false, so "{{if .N}}a{{else if .E}}b{{else if
  // .L}}c{{else}}d{{end}}" falls through to c.
  Value nested = rec({{"A", rec({{"B", "deep"}})}, {"N", Value()}, {"L", List{"x", "y"}}, {"E", List{}}});
  // Rows that stop early carry a bad operand at the end: "and 1 0 .Nope" gives 0 without reading
  // .Nope, which would be an error on this record. In the trimming row, "{{- 1 -}}" removes the
  // blanks and newlines on both sides, while "{{-3}}" has no blank after the minus and so keeps
  // the blank before it, giving "a1b -3". In the row on pipes, "3 | cat 1 2" gives "1+2+3", which
  // shows that the piped value goes last.
  runCases({
      {"map range in key order", "{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", sorted, Want::Output,
       "a=1;b=2;c=3;"},
      {"map range dot", "{{range .}}{{.}}{{end}}", sorted, Want::Output, "123"},
      {"list range with index", "{{range $i, $v := .L}}{{$i}}:{{$v}} {{end}}", nested, Want::Output, "0:x 1:y "},
      {"range with one variable gives the element", "{{range $v := .L}}{{$v}}{{end}}", nested, Want::Output,
       "xy"},
      {"range else on an empty list", "{{range .E}}x{{else}}none{{end}}", nested, Want::Output, "none"},
      {"range over null", "{{range .N}}x{{else}}none{{end}}", nested, Want::Output, "none"},
      {"range over a text", "{{range .}}x{{end}}", "ab", Want::ExecError, "template t:1: range over a text value"},
      {"missing field", "a\n{{.A.Nope}}", nested, Want::ExecError, "template t:2: record has no field Nope"},
      {"field of null", "[{{.N.X.Y}}]", nested, Want::Output, "[]"},
      {"field of a text", "{{.A.B.C}}", nested, Want::ExecError, "cannot read field C of a text value"},
      {"map field", "{{.done}} {{.queued}}", counts, Want::Output, "4 0"},
      {"and short-circuits", "[{{and .N .N.B}}]", nested, Want::Output, "[]"},
      {"and stops before an error", "{{and 1 0 .Nope}}", nested, Want::Output, "0"},
      {"and gives the last operand", "{{and 1 \"x\"}}", nested, Want::Output, "x"},
      {"or gives the first true operand", "{{or .N \"\" \"y\" .Nope}}", nested, Want::Output, "y"},
      {"not", "{{not .E}} {{not .L}}", nested, Want::Output, "true false"},
      {"eq with several", "{{eq \"done\" \"failed\" \"done\"}} {{eq \"x\" \"y\" \"z\"}}", Value(), Want::Output,
       "true false"},
      {"eq of null", "{{eq .N \"x\"}} {{eq .N .N}}", nested, Want::Output, "false true"},
      {"eq of mixed kinds", "{{eq 1 \"1\"}}", Value(), Want::ExecError, "incompatible types for comparison: int and text"},
      {"ne", "{{ne 1 2}} {{ne \"a\" \"a\"}}", Value(), Want::Output, "true false"},
      {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}}", Value(), Want::Output,
       "true true true false"},
      {"ordering of mixed kinds", "{{lt \"a\" 1}}", Value(), Want::ExecError, "incompatible types"},
      {"len", "{{len .L}} {{len .N}} {{len .A.B}}", nested, Want::Output, "2 0 4"},
      {"index of a missing key gives the zero element", "{{index . \"done\"}} {{index . \"nope\"}}", counts,
       Want::Output, "4 0"},
      {"index of a missing key without a zero element", "[{{index . \"nope\"}}]", sorted, Want::Output, "[]"},
      {"index of a list", "{{index .L 1}}", nested, Want::Output, "y"},
      {"index out of range", "{{index .L 2}}", nested, Want::ExecError, "index 2 out of range"},
      {"index of null", "[{{index .N \"a\"}}]", nested, Want::Output, "[]"},
      {"if else if else", "{{if .N}}a{{else if .E}}b{{else if .L}}c{{else}}d{{end}}", nested, Want::Output, "c"},
      {"with", "{{with .A}}{{.B}}{{else}}none{{end}} {{with .N}}x{{else}}none{{end}}", nested, Want::Output,
       "deep none"},
      {"with declares a variable and keeps $", "{{with $a := .A}}{{$a.B}} {{len $.L}}{{end}}", nested,
       Want::Output, "deep 2"},
      {"variable", "{{$x := .A.B}}{{$x}}-{{$x}}", nested, Want::Output, "deep-deep"},
      {"variable in a loop body", "{{range .L}}{{$y := .}}{{$y}}{{end}}", nested, Want::Output, "xy"},
      {"trim markers", "a  \n {{- 1 -}} \n  b {{-3}}", Value(), Want::Output, "a1b -3"},
      {"comments", "a{{/* x */}}b {{- /* y\n z */ -}} c", Value(), Want::Output, "abc"},
      {"literals", "{{\"q\\\"\\\\\\n\\t\\u0436\"}} {{true}} {{-12}}", Value(), Want::Output,
       "q&#34;\\\n\tж true -12"},
      {"calls and pipes", "{{cat 1 2}} {{3 | cat 1 2}} {{.A.B | upper | cat \"p\"}}", nested, Want::Output,
       "1+2 1+2+3 p+DEEP"},
      {"parenthesised call and its field", "{{(badge \"info\").Class}} {{(.A).B}}", nested, Want::Output,
       "pill-info deep"},
      {"function error", "x{{fails}}", Value(), Want::ExecError, "template t:1: dict: odd number of arguments"},
      {"wrong builtin arity", "{{not 1 2}}", Value(), Want::ExecError, "not takes 1 arguments, got 2"},
      {"printing a list", "{{.L}}", nested, Want::ExecError, "cannot print a list value"},
      {"printing a time", "{{.}}", Value(platform::WallTime{}), Want::ExecError, "cannot print a time value"},
      {"methods are called", "{{.Label}} {{.Label}}", methods, Want::Output, "m1 m2"},
      {"method error", "{{.Broken}}", methods, Want::ExecError, "template t:1: no clock"},
  });
}

// Checks that names are shared by all files of a set and that each call gets a dot of its own.
TEST(HTMLTemplateTest, TemplatesAcrossFiles) {
  // Comes first in the list but calls templates from the second file, so calls can be checked only
  // once both files are read. Between and after the defines there may be comments and white space,
  // as on its last line.
  std::string layout =
      "{{define \"page\"}}<main>{{template \"banner\" .Banner}}{{template \"empty\"}}</main>{{end}}\n"
      "{{/* a comment between defines */}}\n";
  std::string parts =
      "\n{{define \"banner\"}}{{if .Message}}<div class=\"alert\">{{.Message}}</div>{{end}}{{end}}\n"
      "{{define \"empty\"}}[{{.}}]{{end}}";
  // "page" hands on .Banner, so inside "banner" the dot is this inner record and .Message is read
  // straight from it.
  Value data = rec({{"Banner", rec({{"Message", "tolvane недоступен: <x>"}})}});
  Outcome got = renderFiles({File{"layout.html", layout}, File{"parts.html", parts}}, "page", data);
  ASSERT_EQ(got.phase, Want::Output) << got.text;
  // The empty brackets show that a call without a pipeline gets a null dot rather than the
  // caller's.
  EXPECT_EQ(got.text, "<main><div class=\"alert\">tolvane недоступен: &lt;x&gt;</div>[]</main>");

  // An error inside a called template names that template and its own line.
  Value bad = rec({{"Banner", rec({{"Message", List{1}}})}});
  // The list is not empty, so {{if .Message}} takes the branch and the failure comes from printing
  // the list, inside "banner" and not in "page".
  got = renderFiles({File{"layout.html", layout}, File{"parts.html", parts}}, "page", bad);
  ASSERT_EQ(got.phase, Want::ExecError);
  EXPECT_EQ(got.text, "template banner:2: cannot print a list value");
}

// A page shaped like the console's: head with an inline script, a filter form
// that must not submit, conditional polling attributes, links built from
// stored texts, cards from a map in key order, and a JSON data element.
TEST(HTMLTemplateTest, PageShapedTemplates) {
  // The "}}" in the inline script is plain text, because outside an action the lexer looks only
  // for "{{". "{{- range" and "{{- else" drop the newline before them, and each row starts with
  // its own, so the table rows come out one to a line. Inside the range over .Statuses the dot is
  // one status, so the chosen one is read as $.Status.
  std::string layout = R"({{define "html_head"}}<head><meta charset="utf-8">
<title>Halvorn — Admin</title>
<meta name="htmx-config" content='{"allowScriptTags":false,"historyCacheSize":0}'>
<script>(function(){try{var t=localStorage.getItem("theme");if(t==="light"||t==="dark"){document.documentElement.setAttribute("data-theme",t)}}catch(e){}})();</script>
<script src="/static/vendor/alpine.min.js" defer></script>
</head>{{end}}
{{define "page"}}<!doctype html><html lang="ru">{{template "html_head"}}<body>
<form id="f" onsubmit="return false"><input name="q" value="{{.Query}}" hx-trigger="input changed delay:300ms">
<select name="status">{{range .Statuses}}<option value="{{.}}"{{if eq . $.Status}} selected{{end}}>{{.}}</option>{{end}}</select></form>
<div id="t" hx-get="/overview/fragment"{{if gt .Poll 0}} hx-trigger="every {{.Poll}}s"{{end}} hx-sync="this:queue last">
{{- range .Rows}}
<tr><td data-label="Адрес"><a href="/ips/{{.IP}}">{{.IP}}</a></td><td>{{with .Badge}}<span class="pill {{.Class}}">{{.Label}}</span>{{end}}</td></tr>
{{- else}}<p>Пока ничего не завершено.</p>{{end}}
<a href="/ips?state=active{{if .Query}}&amp;q={{.Query}}{{end}}">все в работе</a>
{{range $k, $v := .Cards}}<div class="card"><b>{{$v}}</b> {{$k}}</div>{{end}}
<script type="application/json" id="analytics-data">{{.Data}}</script>
</div></body></html>{{end}})";
  // Added in an order that differs from the expected cards, which come as checking, done, queued.
  Map cards;
  cards.Set("queued", 3).Set("done", 10).Set("checking", 1);
  // The values are picked to come out differently by place. "10.0 & x" becomes "10.0 &amp; x" in
  // the input and "10.0+%26+x" in the link's query. "../x?y" stays readable in the cell but is
  // "..%2Fx%3Fy" in the href. The null Badge leaves its cell empty through {{with}}, and Poll 5
  // passes "gt .Poll 0", so the polling attribute is written.
  Value data = rec({
      {"Query", "10.0 & x"},
      {"Status", "fail"},
      {"Statuses", List{"pass", "fail"}},
      {"Poll", 5},
      {"Rows", List{rec({{"IP", "10.0.0.1"}, {"Badge", rec({{"Class", "pill-info"}, {"Label", "checking"}})}}),
                    rec({{"IP", "../x?y"}, {"Badge", Value()}})}},
      {"Cards", cards},
      {"Data", TrustedJSON{R"({"meta":{},"report":{"t":"<b>"}})"}},
  });
  Outcome got = renderFiles({File{"layout.html", layout}}, "page", data);
  ASSERT_EQ(got.phase, Want::Output) << got.text;
  EXPECT_EQ(got.text, R"(<!doctype html><html lang="ru"><head><meta charset="utf-8">
<title>Halvorn — Admin</title>
<meta name="htmx-config" content='{"allowScriptTags":false,"historyCacheSize":0}'>
<script>(function(){try{var t=localStorage.getItem("theme");if(t==="light"||t==="dark"){document.documentElement.setAttribute("data-theme",t)}}catch(e){}})();</script>
<script src="/static/vendor/alpine.min.js" defer></script>
</head><body>
<form id="f" onsubmit="return false"><input name="q" value="10.0 &amp; x" hx-trigger="input changed delay:300ms">
<select name="status"><option value="pass">pass</option><option value="fail" selected>fail</option></select></form>
<div id="t" hx-get="/overview/fragment" hx-trigger="every 5s" hx-sync="this:queue last">
<tr><td data-label="Адрес"><a href="/ips/10.0.0.1">10.0.0.1</a></td><td><span class="pill pill-info">checking</span></td></tr>
<tr><td data-label="Адрес"><a href="/ips/..%2Fx%3Fy">../x?y</a></td><td></td></tr>
<a href="/ips?state=active&amp;q=10.0+%26+x">все в работе</a>
<div class="card"><b>1</b> checking</div><div class="card"><b>10</b> done</div><div class="card"><b>3</b> queued</div>
<script type="application/json" id="analytics-data">{"meta":{},"report":{"t":"\u003cb\u003e"}}</script>
</div></body></html>)");
}

// Covers errors that concern a whole file or set, where the name and line in front of the message
// matter.
TEST(HTMLTemplateTest, SetErrors) {
  struct SetCase {
    std::string name;
    // Texts of the files, which are named f0.html, f1.html and so on by position.
    std::vector<std::string> files;
    std::string want;
  };
  std::vector<SetCase> cases = {
      {"duplicate define", {"{{define \"a\"}}{{end}}", "\n{{define \"a\"}}{{end}}"},
       "template a:2: template \"a\" is already defined in f0.html"},
      {"mutual recursion",
       {"{{define \"a\"}}{{template \"b\"}}{{end}}\n{{define \"b\"}}\n{{template \"a\"}}{{end}}"},
       "recursive call of template"},
      {"text outside define", {"x{{define \"a\"}}{{end}}"}, "template f0.html:1: text outside {{define}}"},
      {"action outside define", {"\n\n{{.}}"}, "template f0.html:3: only {{define}} may stand outside a define"},
      {"error line inside a define", {"{{define \"a\"}}\n\n<div {{.}}>{{end}}"}, "template a:3: action inside a tag"},
      {"error line of static text", {"{{define \"a\"}}\n<b onclick=\"f(&bad;\n\">{{end}}"},
       "template a:2: unsupported character reference"},
      {"unclosed action", {"{{define \"a\"}}{{.X"}, "template f0.html:1: unclosed action"},
      {"unterminated string", {"{{define \"a\"}}{{\"x}}{{end}}"}, "unterminated string"},
      {"empty action", {"{{define \"a\"}}{{}}{{end}}"}, "empty action"},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<File> files;
    // File keeps only a view of the text, which is fine here because cases outlives the set.
    for (size_t i = 0; i < c.files.size(); ++i) files.push_back(File{fmt::format("f{}.html", i), c.files[i]});
    auto set = Set::Parse(files, {});
    // Must stop the test when parsing succeeds, since the next line reads the error.
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().text().find(c.want), std::string::npos) << set.error().text();
  }
}

// Uses Set directly because renderFiles drops the output of a failed render and the name it looks
// up is not the point there.
TEST(HTMLTemplateTest, ExecuteKeepsPartialOutputAndNamesUnknownTemplates) {
  std::string src = "{{define \"a\"}}before {{.X}} after{{end}}";
  File f{"a.html", src};
  // A span over the single File, so no vector is needed. The function map is empty, as the
  // template calls nothing.
  auto set = Set::Parse(std::span(&f, 1), {});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->Has("a"));
  EXPECT_FALSE(set->Has("b"));
  std::string out;
  // The record has no field X, so rendering fails at the action after "before " has been written.
  // The text after the action must not appear.
  ASSERT_FALSE(set->Execute(out, "a", Record()));
  EXPECT_EQ(out, "before ");
  auto st = set->Execute(out, "b", Value());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "template b: not defined");
  // A default set has an empty Impl rather than a null pointer, so the lookup simply finds nothing
  // and gives the same kind of error as an unknown name.
  st = Set().Execute(out, "a", Value());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "template a: not defined");
}

// Arbitrary mixes of markup and action pieces either parse or are refused
// with an error; none may crash the scanner or the executor (the sanitizer
// build checks every access).
TEST(HTMLTemplateTest, ArbitraryInputIsParsedOrRefused) {
  // Holds openings without their closings, half-finished tags and references, and control actions
  // without their {{end}}, so that random joins leave the tokenizer and the parser in the middle
  // of something.
  const std::vector<std::string> pieces = {
      "<a", " href=\"", "\"", "'", "{{.}}", "{{if .}}", "{{else}}", "{{end}}", "{{range .}}", ">", "<script>",
      "</script>", "<style>", "</style>", "<textarea>", "</textarea", "&amp;", "&", "&#", "&quot", "/", "*", "`",
      "<!--", "-->", "?", "#", ":", " onclick=\"", " style=\"", "=", " ", "\n", "{{with .}}", "\\", "<",
      "</", "<!", "{{- .}}", "{{. -}}", "{{/* c */}}", "x", "{{\"s\"}}", "(", ")", "{{$v := .}}", "{{$v}}",
  };
  // A fixed start makes every run build the same 3000 bodies, so a failure can be repeated.
  // Changing this number or the list of pieces changes them all.
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The multiplication wraps modulo 2^64, which is defined for unsigned numbers. The low bits of
    // such a generator repeat after short periods, so the upper 31 are used.
    return state >> 33;
  };
  // Ranging over it gives a text, a null and a number in turn. Printing the list itself is an
  // error in rendering, so that path gets exercised too.
  Value data = List{"a<b", Value(), 3};
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    // Between 1 and 12 pieces, since the remainder runs from 0 to 11.
    size_t n = 1 + next() % 12;
    for (size_t k = 0; k < n; ++k) body += pieces[next() % pieces.size()];
    SCOPED_TRACE(body);
    Outcome got = render(body, data);
    // Counts bodies that got as far as Execute, whether or not the rendering succeeded.
    if (got.phase != Want::ParseError) ++parsed;
    if (got.phase != Want::Output) {
      // rfind from position 0 can match only at the start, so this checks the prefix. It holds for
      // errors of both phases.
      EXPECT_EQ(got.text.rfind("template ", 0), 0u) << got.text;
    }
  }
  // Guards against a loop in which every body is refused, which would leave the executor unused
  // and the test with little to say.
  EXPECT_GT(parsed, 0);
}

// Runs eight threads of 50 renders each over one shared set and one shared value, without a lock.
TEST(HTMLTemplateTest, ParallelRenders) {
  std::string src = "{{define \"a\"}}{{range .}}<a href=\"/ips/{{.}}\">{{.}}</a>{{end}}{{end}}";
  File f{"a.html", src};
  auto set = Set::Parse(std::span(&f, 1), {});
  ASSERT_TRUE(set) << set.error().text();
  Value data = List{"10.0.0.1", "10.0.0.2"};
  // Sized before the threads start and not resized later, so the reference each thread holds to
  // its own string stays valid and no two threads write to the same one.
  std::vector<std::string> outs(8);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for every render before
    // the results are read below.
    std::vector<std::jthread> threads;
    for (std::string& out : outs) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // Execute appends to out, so without this the second round would follow the first in the
          // same string.
          out.clear();
          // A failure here leaves only this thread's function; the other threads go on.
          ASSERT_TRUE(set->Execute(out, "a", data));
        }
      });
    }
  }
  // Each string holds the last of its thread's rounds.
  for (const std::string& out : outs) {
    EXPECT_EQ(out, "<a href=\"/ips/10.0.0.1\">10.0.0.1</a><a href=\"/ips/10.0.0.2\">10.0.0.2</a>");
  }
}

}  // namespace
}  // namespace htmltmpl
