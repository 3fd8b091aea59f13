// The context analysis: an HTML tokenizer over each define's static text that
// decides, before anything runs, how every action's value is escaped, and
// refuses actions where no escaping is safe.
#include <algorithm>
#include <optional>
#include <set>

#include "internal/htmltmpl/internal.h"
#include "internal/platform/quote.h"

namespace htmltmpl::detail {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// Walks a template's nodes in order, feeds the static text to an HTML state machine, and stores in
// each value-writing action the escaper that fits the state reached there, or fails with a line
// number. The whole state is one copyable context, which the scanner changes through a reference
// and the analyzer copies for each branch. URL and JavaScript sub-states advance inside it, one
// decoded character at a time. Where branches meet, contexts are first settled, then compared, and
// must agree except for the part of a URL. A template starts and must end in HTML text, so
// including one leaves the includer's context unchanged.
enum class St : uint8_t {
  Text, RCDATA, RawText, Script, TagName, Tag, AttrName, AfterAttrName, BeforeValue, Value,
  Comment, Bogus,
};
// JS and JSON scripts are both tracked by the JavaScript scanner and accept actions, each with its
// own escaper. Text in an Other script is searched only for its closing tag, and an action there
// is refused.
enum class ScriptKind : uint8_t { JS, JSON, Other };
// Decides both how a value's static text is tracked and which escaper an action in it gets. URL,
// JS and ScriptType values are read character by character; for the others the text leaves no
// trace in the context.
enum class Attr : uint8_t { Plain, URL, JS, Style, Trigger, Refused, ScriptType };
// The order matters: describe() indexes its table of names with these values. Ambiguous is set
// only by a branch join, never by reading text.
enum class Url : uint8_t { Start, Path, Query, Fragment, Ambiguous };
// Slash means a '/' was read whose meaning depends on the next character: a comment, a regular
// expression or a division.
enum class Js : uint8_t {
  Expr, Slash, DQ, SQ, Tmpl, LineComment, BlockComment, BlockStar, Regex, RegexClass,
};

// Everything the analysis remembers between two pieces of static text. The defaults describe the
// start of a template, and canonical() also uses them as the neutral value of fields that a state
// does not need.
struct Ctx {
  St st = St::Text;
  bool end_tag = false;     // TagName..Value: the tag is an end tag
  std::string element;      // the tag's name; in RCDATA/RawText/Script the element to close
  ScriptKind script = ScriptKind::JS;
  std::string type_text;    // a script's type attribute
  Attr attr = Attr::Plain;
  std::string attr_name;
  char quote = 0;           // Value: '"', '\'' or 0 when unquoted
  Url url = Url::Start;
  bool url_open = true;     // the URL so far might still grow into a scheme
  bool url_acted = false;   // an action has written into this URL
  Js js = Js::Expr;
  bool regex_ok = true;     // whether a '/' in Expr starts a regular expression
  bool js_escape = false;   // a backslash inside a JavaScript string or regexp
  std::string word;         // the JavaScript identifier being read
  int dashes = 0;           // Comment: how many '-' were just seen (at most 2)
  std::string carry;        // bytes kept back until the next text decides them
  // Compares all fields, leftovers included, so it is meaningful for branch ends only after
  // canonical() has run on both sides.
  bool operator==(const Ctx&) const = default;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isRawTextElement(std::string_view e) {
  return e == "style" || e == "xmp" || e == "iframe" || e == "noembed" || e == "noframes" ||
         e == "noscript" || e == "plaintext";
}

// The kind of an attribute, from its lower-cased name.
Attr classify(std::string_view name) {
  // An attribute with a data- prefix is judged by the rest of its name, so data-href counts as a
  // URL and data-onclick as JavaScript.
  if (startsWith(name, "data-")) name.remove_prefix(5);
  // Tested before the URL names, so ":href" is classified as JavaScript although it also ends in
  // ":href", while "xlink:href" goes on to the URL test.
  if (startsWith(name, "on") || startsWith(name, "hx-on") || name == "hx-vals" ||
      name == "hx-headers" || name == "hx-vars" || name == "hx-request" || startsWith(name, "x-") ||
      startsWith(name, "@") || startsWith(name, ":")) {
    return Attr::JS;
  }
  if (name == "hx-trigger") return Attr::Trigger;
  if (name == "style") return Attr::Style;
  // The value is a whole HTML document, which none of the escapers here covers. The test has to
  // come before the substring search below, because "srcdoc" contains "src" and would be taken for
  // a URL.
  if (name == "srcdoc") return Attr::Refused;
  static const std::set<std::string_view> urls = {
      "href",     "src",       "action",    "formaction", "poster",      "cite",
      "hx-get",   "hx-post",   "hx-put",    "hx-patch",   "hx-delete",   "hx-push-url",
      "hx-replace-url", "ping", "background", "longdesc", "usemap",      "codebase",
      "classid",  "archive",   "manifest",  "icon",       "data",        "profile"};
  // The substring tests widen the list to names it does not hold: "srcset" and "data-image-url"
  // both become URLs.
  if (urls.contains(name) || name.ends_with(":href") || name.find("url") != std::string_view::npos ||
      name.find("uri") != std::string_view::npos || name.find("src") != std::string_view::npos) {
    return Attr::URL;
  }
  return Attr::Plain;
}

// Expects lower-case input, which valueChar() provides. Parameters are cut off, so
// "text/javascript;charset=utf-8" is JS, and an empty or missing type is JS as well.
ScriptKind scriptKindOf(std::string_view type) {
  while (!type.empty() && isSpace(type.front())) type.remove_prefix(1);
  while (!type.empty() && isSpace(type.back())) type.remove_suffix(1);
  if (size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  static const std::set<std::string_view> js = {
      "", "module", "text/javascript", "application/javascript", "text/ecmascript",
      "application/ecmascript", "text/jscript"};
  if (js.contains(type)) return ScriptKind::JS;
  if (type == "application/json" || type == "application/ld+json") return ScriptKind::JSON;
  return ScriptKind::Other;
}

// After one of these words a '/' starts a regular expression, as in "return /x/". After other
// words or numbers it divides, as in "count / 2".
bool isRegexKeyword(std::string_view w) {
  static const std::set<std::string_view> kw = {
      "break", "case", "continue", "delete", "do", "else", "finally", "in", "instanceof",
      "return", "throw", "try", "typeof", "void", "new", "yield", "await", "of"};
  return kw.contains(w);
}

bool isJSWordChar(char c) {
  // Bytes from 0x80 up are parts of UTF-8 sequences and are kept inside the word. The cast is
  // needed because char may be signed, which would make those bytes negative.
  return isAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// A character reference at the start of s ("&…;"). need_more: s ends before
// the reference does; known=false: not one this scanner decodes.
struct CharRef {
  // Set when the caller has to wait for more text. The other fields are then not to be relied on.
  bool need_more = false;
  bool is_ref = false;
  bool known = false;
  // Bytes of input the reference takes up, including '&' and a closing ';' if there is one.
  // Meaningful only when known is true.
  size_t size = 0;
  std::string decoded;
};

// Reads a reference without changing any state. The caller replaces it by its decoded text when
// known, keeps the bytes back on need_more, and otherwise treats '&' as an ordinary character,
// except that a JavaScript attribute fails on a reference that is not known.
CharRef readCharRef(std::string_view s) {
  CharRef r;
  if (s.size() < 2) {
    r.need_more = true;
    return r;
  }
  // A bare '&', as in "a && b" or "a & b", is no reference and stays as written.
  if (!isAlnum(s[1]) && s[1] != '#') return r;
  r.is_ref = true;
  size_t j = 1;
  while (j < s.size() && (isAlnum(s[j]) || (j == 1 && s[j] == '#'))) ++j;
  if (j >= s.size()) {
    // The limit keeps a long run of letters from being held back without end. From 40 bytes on it
    // counts as a reference that is not known.
    r.need_more = j < 40;
    return r;
  }
  std::string_view name = s.substr(1, j - 1);
  if (s[j] != ';') {
    // Without ';' browsers still decode the legacy names when the next
    // character is not '='; of those only these four stand for ASCII.
    if (s[j] == '=') return r;
    std::string_view legacy = name == "amp" || name == "AMP"     ? "&"
                              : name == "lt" || name == "LT"     ? "<"
                              : name == "gt" || name == "GT"     ? ">"
                              : name == "quot" || name == "QUOT" ? "\""
                                                                 : "";
    // In "a&b c" the name "b" is none of the four, so '&' is taken as the plain operator and not
    // reported as an unsupported reference.
    if (legacy.empty()) {
      r.is_ref = false;  // stays as written
      return r;
    }
    r.decoded = legacy;
    // The character after the name is not part of the reference: for "&lt 5" the size is 3 and the
    // blank is read next.
    r.size = j;
    r.known = true;
    return r;
  }
  r.size = j + 1;
  if (name == "amp" || name == "AMP") {
    r.decoded = "&";
  } else if (name == "lt" || name == "LT") {
    r.decoded = "<";
  } else if (name == "gt" || name == "GT") {
    r.decoded = ">";
  } else if (name == "quot" || name == "QUOT") {
    r.decoded = "\"";
  } else if (name == "apos") {
    r.decoded = "'";
  } else if (name.size() >= 2 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits is the most that fits the 32-bit value in either base: eight hex digits reach
    // at most 0xFFFFFFFF, eight decimal ones 99999999.
    if (digits.empty() || digits.size() > 8) return r;
    uint32_t v = 0;
    for (char c : digits) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && lower(c) >= 'a' && lower(c) <= 'f') {
        d = lower(c) - 'a' + 10;
      } else {
        return r;
      }
      // For "&#x3a;" the digits give 3, then 3 * 16 + 10 = 58, which is ':'. This is how an
      // encoded colon reaches the scheme check in valueChar().
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    AppendUTF8(r.decoded, v);
  } else {
    return r;
  }
  r.known = true;
  return r;
}

// The offset counts bytes from the start of the text given to Scan(), so that walk() can turn it
// into a line number.
struct ScanError {
  size_t offset;
  std::string message;
};

// Holds no state of its own but the error; the rest lives in the referenced context, which must
// outlive the scanner. That is why the analyzer can make a new scanner for each text node and
// still continue where the last one stopped.
class Scanner {
 public:
  explicit Scanner(Ctx& c) : c_(c) {}

  // Advances the context over static text. On an error, `offset` is the
  // position in `text` where it was found.
  std::optional<ScanError> Scan(std::string_view text) {
    // Bytes held back earlier go in front of the new text, so a token split between two nodes is
    // read as one. With "<" held back and "b>" arriving, the scanner sees "<b>".
    std::string buf = std::move(c_.carry);
    c_.carry.clear();
    size_t held = buf.size();
    buf += text;
    size_t i = 0;
    while (i < buf.size()) {
      std::optional<size_t> used = step(std::string_view(buf).substr(i));
      // The error must be tested before the count, since a failing step returns 0 used bytes. An
      // error that starts in the held-back bytes has no position in this text and is reported at
      // 0.
      if (!error_.empty()) return ScanError{i >= held ? i - held : 0, error_};
      if (!used) {
        c_.carry = buf.substr(i);
        break;
      }
      // A step may use 0 bytes when it only changes the state, as at the start of an unquoted
      // value. The next step then reads the same byte in the new state.
      i += *used;
    }
    return std::nullopt;
  }

  // Also called by settle(), since a control action can end a tag name. The kind and type of an
  // earlier script are reset here, or a plain <script> after a JSON one would still count as JSON.
  void FinishTagName() {
    if (!c_.end_tag && c_.element == "script") {
      c_.script = ScriptKind::JS;
      c_.type_text.clear();
    }
    c_.st = St::Tag;
  }

  // Must run before the value starts, because startValue() and valueChar() act on the class found
  // here. A name without a value never needs it.
  void FinishAttrName() {
    c_.attr = classify(c_.attr_name);
    // Compares the full name, so data-type on a script keeps its ordinary class. An end tag's
    // attributes have no effect on the script kind.
    if (!c_.end_tag && c_.element == "script" && c_.attr_name == "type") c_.attr = Attr::ScriptType;
  }

  void JSChar(char ch) { jsChar(ch); }

  // Turns the word read so far into the regex_ok flag. An empty word must leave the flag alone: in
  // "f(x) / 2" the ')' clears it, the blank calls this with no word, and the '/' must still be
  // seen as a division.
  void FinishWord() {
    if (c_.word.empty()) return;
    c_.regex_ok = isRegexKeyword(c_.word);
    c_.word.clear();
  }

 private:
  void resetJS() {
    c_.js = Js::Expr;
    c_.regex_ok = true;
    c_.js_escape = false;
    c_.word.clear();
  }

  // Runs at the '>' of a tag. The element name is kept when the content is script, raw text or
  // RCDATA, because step() needs it to find the matching closing tag; in plain HTML text it is
  // cleared.
  void endTag() {
    c_.attr = Attr::Plain;
    c_.attr_name.clear();
    c_.quote = 0;
    if (c_.end_tag) {
      c_.st = St::Text;
      c_.element.clear();
      c_.end_tag = false;
      return;
    }
    if (c_.element == "script") {
      c_.st = St::Script;
      resetJS();
    } else if (isRawTextElement(c_.element)) {
      c_.st = St::RawText;
    } else if (c_.element == "textarea" || c_.element == "title") {
      c_.st = St::RCDATA;
    } else {
      c_.st = St::Text;
      c_.element.clear();
    }
  }

  // Each value starts with fresh URL and JavaScript states, so nothing carries over from the
  // attribute before it. FinishAttrName() must already have set the class.
  void startValue(char quote) {
    c_.st = St::Value;
    c_.quote = quote;
    c_.url = Url::Start;
    c_.url_open = true;
    c_.url_acted = false;
    resetJS();
    if (c_.attr == Attr::ScriptType) c_.type_text.clear();
  }

  void endValue() {
    // The kind is fixed when the value ends, before the attribute is cleared. For a value that is
    // missing before '>', the type text is whatever the tag collected so far, empty for a first
    // type attribute, which gives JS.
    if (c_.attr == Attr::ScriptType) c_.script = scriptKindOf(c_.type_text);
    c_.attr = Attr::Plain;
    c_.attr_name.clear();
    c_.quote = 0;
    c_.st = St::Tag;
  }

  // One decoded character of an attribute value.
  void valueChar(char ch) {
    switch (c_.attr) {
      case Attr::URL:
        // Browsers drop leading blanks: a value that starts with them is
        // still at its start.
        if (c_.url == Url::Start && isSpace(ch)) break;
        if (c_.url_open) {
          // In "{{.A}}:x" the action's value could be a scheme that the static ':' completes, so
          // the template is refused. In "{{.A}}/b:c" the '/' has already closed the scheme, and
          // the ':' passes.
          if (ch == ':' && c_.url_acted) {
            error_ = "':' after an action could complete a URL scheme";
            return;
          }
          // Only letters, digits, '+', '-' and '.' can belong to a scheme name. The first other
          // character settles that no scheme can form any more.
          if (!isAlnum(ch) && ch != '+' && ch != '-' && ch != '.') c_.url_open = false;
        }
        // For "/a?x=1#t" the part goes from Start to Path at '/', to Query at '?' and to Fragment
        // at '#'. A '#' also ends an ambiguous part, since what follows it is a fragment in either
        // case, while a '?' does not.
        if (ch == '#') {
          c_.url = Url::Fragment;
        } else if (ch == '?' && (c_.url == Url::Start || c_.url == Url::Path)) {
          c_.url = Url::Query;
        } else if (c_.url == Url::Start) {
          c_.url = Url::Path;
        }
        break;
      case Attr::JS: jsChar(ch); break;
      case Attr::ScriptType: c_.type_text += lower(ch); break;
      default: break;
    }
  }

  // Takes one character through a small JavaScript lexer, just exact enough to tell code from
  // strings, comments and regular expressions. Script elements and JavaScript attributes share it;
  // for attributes the character references are decoded first.
  void jsChar(char ch) {
    switch (c_.js) {
      case Js::Expr:
        if (isJSWordChar(ch)) {
          c_.word += ch;
          return;
        }
        // Has to come before the switch: in "a/2" the '/' ends the word "a", which clears
        // regex_ok, and only then can the Slash state see a division.
        FinishWord();
        switch (ch) {
          case '"': c_.js = Js::DQ; break;
          case '\'': c_.js = Js::SQ; break;
          case '`': c_.js = Js::Tmpl; break;
          case '/': c_.js = Js::Slash; break;
          case ')': case ']': c_.regex_ok = false; break;
          default:
            // Blanks keep the flag, so "a /" and "a/" are judged alike. Other punctuation, such as
            // '=' or '(', expects an operand next, where '/' opens a regular expression.
            if (!isSpace(ch)) c_.regex_ok = true;
        }
        return;
      case Js::Slash:
        if (ch == '/') {
          c_.js = Js::LineComment;
        } else if (ch == '*') {
          c_.js = Js::BlockComment;
        } else if (c_.regex_ok) {
          c_.js = Js::Regex;
          // The character after the '/' is handled again in the new state because it may matter
          // there: a '[' opens a class and a backslash starts an escape.
          jsChar(ch);
        } else {
          c_.js = Js::Expr;
          c_.regex_ok = true;  // after a division sign
          jsChar(ch);
        }
        return;
      case Js::DQ:
      case Js::SQ:
      case Js::Tmpl: {
        // A template literal is treated as one string up to its closing backtick, so an action
        // anywhere inside it is refused.
        char close = c_.js == Js::DQ ? '"' : c_.js == Js::SQ ? '\'' : '`';
        if (c_.js_escape) {
          c_.js_escape = false;
        } else if (ch == '\\') {
          c_.js_escape = true;
        } else if (ch == close) {
          c_.js = Js::Expr;
          // A finished string is a value, so a '/' after it divides.
          c_.regex_ok = false;
        }
        return;
      }
      case Js::LineComment:
        // regex_ok is left as it was before the comment, so a comment does not change how a later
        // '/' is read.
        if (ch == '\n' || ch == '\r') c_.js = Js::Expr;
        return;
      case Js::BlockComment:
        if (ch == '*') c_.js = Js::BlockStar;
        return;
      case Js::BlockStar:
        if (ch == '/') {
          c_.js = Js::Expr;
        } else if (ch != '*') {
          c_.js = Js::BlockComment;
        }
        return;
      case Js::Regex:
      case Js::RegexClass:
        if (c_.js_escape) {
          c_.js_escape = false;
        } else if (ch == '\\') {
          // The next character is then skipped, so the '/' in "\/" does not end the expression.
          c_.js_escape = true;
        } else if (c_.js == Js::Regex && ch == '[') {
          // Inside a class a '/' is an ordinary character: "/[/]/" ends at its third slash, not at
          // its second.
          c_.js = Js::RegexClass;
        } else if (c_.js == Js::RegexClass && ch == ']') {
          c_.js = Js::Regex;
        } else if (c_.js == Js::Regex && ch == '/') {
          c_.js = Js::Expr;
          c_.regex_ok = false;
        } else if (ch == '\n') {
          c_.js = Js::Expr;
        }
        return;
    }
  }

  // Handles the start of s; returns how many bytes were used, or nullopt when
  // s ends too early to decide.
  std::optional<size_t> step(std::string_view s) {
    char ch = s[0];
    switch (c_.st) {
      case St::Text: {
        size_t lt = s.find('<');
        // Text before the next '<' is used in one go, as nothing in it can change the state.
        if (lt != 0) return lt == std::string_view::npos ? s.size() : lt;
        if (s.size() < 2) return std::nullopt;
        char n = s[1];
        if (isLetter(n)) {
          c_.st = St::TagName;
          c_.end_tag = false;
          // The first letter is stored here because the TagName state only appends. Names are kept
          // in lower case, which the comparisons with "script" and the others rely on.
          c_.element = std::string(1, lower(n));
          return 2;
        }
        if (n == '/') {
          if (s.size() < 3) return std::nullopt;
          if (isLetter(s[2])) {
            c_.st = St::TagName;
            c_.end_tag = true;
            c_.element = std::string(1, lower(s[2]));
            return 3;
          }
          c_.st = St::Bogus;
          return 2;
        }
        if (n == '!') {
          // Waits only while the text can still become "<!--". "<!-" is held back, but "<!D" is
          // already known to be a different declaration.
          if (s.size() < 4 && std::string_view("<!--").substr(0, s.size()) == s) return std::nullopt;
          if (startsWith(s, "<!--")) {
            c_.st = St::Comment;
            c_.dashes = 2;  // "<!-->" is a whole (empty) comment
            return 4;
          }
          c_.st = St::Bogus;
          return 2;
        }
        if (n == '?') {
          c_.st = St::Bogus;
          return 2;
        }
        // A '<' before any other character, as in "a < b", is plain text.
        return 1;
      }
      case St::TagName:
        if (isSpace(ch) || ch == '/') {
          FinishTagName();
        } else if (ch == '>') {
          FinishTagName();
          endTag();
        } else {
          c_.element += lower(ch);
        }
        return 1;
      case St::Tag:
        if (ch == '>') {
          endTag();
        } else if (!isSpace(ch) && ch != '/') {
          c_.st = St::AttrName;
          c_.attr_name = std::string(1, lower(ch));
        }
        return 1;
      case St::AttrName:
        if (isSpace(ch)) {
          FinishAttrName();
          c_.st = St::AfterAttrName;
        } else if (ch == '=') {
          FinishAttrName();
          c_.st = St::BeforeValue;
        } else if (ch == '/') {
          c_.st = St::Tag;
        } else if (ch == '>') {
          endTag();
        } else {
          c_.attr_name += lower(ch);
        }
        return 1;
      case St::AfterAttrName:
        if (ch == '=') {
          c_.st = St::BeforeValue;
        } else if (ch == '>') {
          endTag();
        } else if (ch == '/') {
          // A '/' ends the name without a value, and the next attribute starts from the Tag state.
          // "<br/>" needs no special case either, since Tag skips the '/' and ends at '>'.
          c_.st = St::Tag;
        } else if (!isSpace(ch)) {
          c_.st = St::AttrName;
          c_.attr_name = std::string(1, lower(ch));
        }
        return 1;
      case St::BeforeValue:
        if (isSpace(ch)) return 1;
        if (ch == '"' || ch == '\'') {
          startValue(ch);
          return 1;
        }
        if (ch == '>') {
          // An attribute with '=' but no value still has to be closed before the tag is.
          endValue();
          endTag();
          return 1;
        }
        startValue(0);
        return 0;
      case St::Value: {
        // A quoted value ends only at its own quote, an unquoted one at a blank or, below, at '>'.
        if (c_.quote != 0 ? ch == c_.quote : isSpace(ch)) {
          endValue();
          return 1;
        }
        if (c_.quote == 0 && ch == '>') {
          endValue();
          endTag();
          return 1;
        }
        // Only these classes look at decoded characters. In onclick="f(&quot;a&quot;)" the lexer
        // must see real quotes to know that a is inside a string.
        if (ch == '&' && (c_.attr == Attr::JS || c_.attr == Attr::URL)) {
          CharRef ref = readCharRef(s);
          if (ref.need_more) return std::nullopt;
          // A reference that cannot be decoded could stand for a quote or a backslash, so the
          // JavaScript state after it would be a guess. In a URL it is read as written instead.
          if (ref.is_ref && !ref.known && c_.attr == Attr::JS) {
            error_ = "unsupported character reference in a JavaScript attribute";
            return 0;
          }
          if (ref.known) {
            for (char d : ref.decoded) valueChar(d);
            return error_.empty() ? ref.size : 0;
          }
        }
        valueChar(ch);
        return error_.empty() ? 1 : 0;
      }
      case St::Comment:
        if (ch == '-') {
          // Capped at 2, so "--->" closes a comment just as "-->" does. Any other character starts
          // the count again.
          c_.dashes = std::min(2, c_.dashes + 1);
        } else if (ch == '>' && c_.dashes >= 2) {
          c_.st = St::Text;
        } else {
          c_.dashes = 0;
        }
        return 1;
      case St::Bogus:
        if (ch == '>') c_.st = St::Text;
        return 1;
      case St::RCDATA:
      case St::RawText:
      case St::Script: {
        if (ch == '<') {
          std::string close = "</" + c_.element;
          // One byte more than the closing tag, to see what follows the name: "</title" has 7
          // bytes and needs 8. "</titles" thus does not close a title.
          size_t need = close.size() + 1;
          if (s.size() < need) {
            // The text so far could still be the closing tag, so it is held back. At "</scr"
            // nothing is given to the JavaScript lexer until more text arrives.
            if (lowerText(s) == close.substr(0, s.size())) return std::nullopt;
          } else if (lowerText(s.substr(0, close.size())) == close) {
            char d = s[close.size()];
            if (isSpace(d) || d == '/' || d == '>') {
              c_.st = St::Tag;
              c_.end_tag = true;
              // The delimiter is left for the Tag state, which ends the tag at '>' or skips a
              // blank or '/'.
              return close.size();
            }
          }
        }
        if (c_.st == St::Script && c_.script != ScriptKind::Other) jsChar(ch);
        return 1;
      }
    }
    return 1;
  }

  Ctx& c_;
  std::string error_;
};

// Phrases for error messages. An empty result means ordinary code, and callers leave the phrase
// out.
std::string_view jsWhere(Js js) {
  switch (js) {
    case Js::DQ:
    case Js::SQ: return "inside a JavaScript string";
    case Js::Tmpl: return "inside a JavaScript template literal";
    case Js::LineComment:
    case Js::BlockComment:
    case Js::BlockStar: return "inside a JavaScript comment";
    case Js::Regex:
    case Js::RegexClass:
    case Js::Slash: return "inside a JavaScript regular expression";
    case Js::Expr: break;
  }
  return "";
}

std::string describe(const Ctx& c) {
  switch (c.st) {
    case St::Text: return c.carry.empty() ? "HTML text" : "HTML text after " + platform::Quote(c.carry);
    case St::RCDATA: return "<" + c.element + "> text";
    case St::RawText: return "<" + c.element + "> raw text";
    case St::Script: {
      std::string w(jsWhere(c.js));
      return "<script>" + (w.empty() ? "" : " " + w);
    }
    case St::TagName: return "a tag name";
    case St::Tag: return "tag <" + c.element + ">";
    case St::AttrName:
    case St::AfterAttrName: return "attribute name " + c.attr_name;
    case St::BeforeValue: return "attribute " + c.attr_name + " before its value";
    case St::Value: {
      std::string d = "value of attribute " + c.attr_name;
      if (c.attr == Attr::URL) {
        static const char* parts[] = {"start", "path", "query", "fragment", "ambiguous part"};
        d += std::string(" (URL ") + parts[static_cast<int>(c.url)] + ")";
      } else if (c.attr == Attr::JS && c.js != Js::Expr) {
        d += " (" + std::string(jsWhere(c.js)) + ")";
      }
      return d;
    }
    case St::Comment:
    case St::Bogus: return "an HTML comment";
  }
  return "?";
}

// Clears what the state does not use, so that two contexts that behave alike
// compare equal.
void canonical(Ctx& c) {
  // Starts from default values and copies only what the state uses. A new context field must be
  // copied here for the states that need it, or it is lost at each control action.
  Ctx d;
  d.st = c.st;
  d.carry = std::move(c.carry);
  switch (c.st) {
    case St::Comment: d.dashes = c.dashes; break;
    case St::RCDATA:
    case St::RawText: d.element = std::move(c.element); break;
    case St::Script:
      d.element = std::move(c.element);
      // The kind and type text must survive in the Tag state too, because they are read only when
      // '>' ends the tag. Branches that give a script different types therefore do not compare
      // equal.
      d.script = c.script;
      d.type_text = std::move(c.type_text);
      d.js = c.js;
      d.regex_ok = c.regex_ok;
      d.js_escape = c.js_escape;
      d.word = std::move(c.word);
      break;
    case St::Tag:
    case St::Value:
      d.element = std::move(c.element);
      d.end_tag = c.end_tag;
      d.script = c.script;
      d.type_text = std::move(c.type_text);
      if (c.st == St::Value) {
        d.attr = c.attr;
        d.attr_name = std::move(c.attr_name);
        d.quote = c.quote;
        if (c.attr == Attr::URL) {
          d.url = c.url;
          d.url_open = c.url_open;
          d.url_acted = c.url_acted;
        }
        if (c.attr == Attr::JS) {
          d.js = c.js;
          d.regex_ok = c.regex_ok;
          d.js_escape = c.js_escape;
          d.word = std::move(c.word);
        }
      }
      break;
    default: break;
  }
  c = std::move(d);
}

// Brings a context to its settled form at a control action or a branch end:
// a tag or attribute name that is being read ends there.
Status settle(Ctx& c, Scanner& sc) {
  switch (c.st) {
    case St::TagName: sc.FinishTagName(); break;
    case St::AttrName:
    case St::AfterAttrName:
      c.st = St::Tag;
      c.attr = Attr::Plain;
      c.attr_name.clear();
      break;
    case St::BeforeValue:
      // After "name=" a branch could supply the value with or without quotes, so no single state
      // would describe what follows.
      return Fail(platform::Error("action in an unquoted attribute value"));
    default: break;
  }
  bool in_js = c.st == St::Script || (c.st == St::Value && c.attr == Attr::JS);
  // A pending word is reduced to its regex_ok effect, so branches ending in the words "a" and "b"
  // compare equal. In strings or comments no word is pending.
  if (in_js && c.js == Js::Expr) sc.FinishWord();
  canonical(c);
  return platform::OK();
}

class Analyzer {
 public:
  explicit Analyzer(Template& t) : t_(t) {}

  // Starts in HTML text and insists on ending there with nothing held back. The Template case in
  // walk() depends on this when it leaves the context as it is.
  Status Run() {
    Ctx c;
    PLATFORM_RETURN_IF_ERROR(walk(t_.body, c));
    auto st = settleAt(c, last_line_);
    if (!st) return st;
    if (c.st != St::Text || !c.carry.empty()) {
      return Fail(ErrorAt(t_.name, last_line_, "template ends in " + describe(c) + ", not in HTML text"));
    }
    return platform::OK();
  }

 private:
  Status settleAt(Ctx& c, int line) {
    Scanner sc(c);
    auto st = settle(c, sc);
    if (!st) return Fail(ErrorAt(t_.name, line, st.error().text()));
    return platform::OK();
  }

  // Chooses the escaper for one action and moves the context past the value it will write. The
  // changes matter as much as the result: later text is judged as if a value stood there.
  Result<Esc> outputEsc(Ctx& c) {
    auto refuse = [&](std::string why) -> Result<Esc> { return Fail(platform::Error(std::move(why))); };
    if (c.st == St::Script && c.carry == "<") {
      // A JavaScript literal never starts with '/', so this '<' cannot
      // begin the closing tag.
      c.carry.clear();
      Scanner(c).JSChar('<');
    }
    // Markup cut off by the action, such as "<" in HTML text or an unfinished "&am" in a URL,
    // could be completed by the value.
    if (!c.carry.empty()) {
      return refuse("action after the incomplete markup " + platform::Quote(c.carry));
    }
    auto jsExpr = [&](Esc esc) -> Result<Esc> {
      // In "a/{{.N}}" the lexer still waits in Slash, but "a" ruled out a regular expression, so
      // the slash divides. In "x = /{{.N}}" it may open one, and the action is refused.
      if (c.js == Js::Slash && !c.regex_ok) c.js = Js::Expr;  // a division sign
      if (c.js != Js::Expr) return refuse("action " + std::string(jsWhere(c.js)));
      c.word.clear();
      // The action writes a complete value, so a '/' right after it is a division.
      c.regex_ok = false;
      return esc;
    };
    switch (c.st) {
      case St::Text: return Esc::HTML;
      case St::RCDATA: return Esc::RCDATA;
      case St::Script:
        if (c.script == ScriptKind::JS) return jsExpr(Esc::JS);
        if (c.script == ScriptKind::JSON) return jsExpr(Esc::JSON);
        return refuse("action inside a script of type " + platform::Quote(c.type_text));
      case St::RawText: return refuse("action inside <" + c.element + ">");
      case St::TagName: return refuse("action in a tag name");
      case St::Tag: return refuse("action inside a tag outside any attribute value");
      case St::AttrName:
      case St::AfterAttrName: return refuse("action in an attribute name");
      case St::BeforeValue: return refuse("action in an unquoted attribute value");
      case St::Comment:
      case St::Bogus: return refuse("action in an HTML comment");
      case St::Value:
        if (c.quote == 0) return refuse("action in an unquoted attribute value");
        switch (c.attr) {
          case Attr::Plain: return Esc::Attr;
          case Attr::Style: return Esc::Style;
          case Attr::Trigger: return Esc::Trigger;
          case Attr::JS: return jsExpr(Esc::JSAttr);
          case Attr::Refused: return refuse("action in attribute " + c.attr_name);
          case Attr::ScriptType: return refuse("action in the type of a script");
          case Attr::URL:
            if (c.url == Url::Start || c.url == Url::Path) {
              // While the text so far could still be a scheme, ':' is
              // escaped too, so that static text and a value cannot join
              // into "javascript:".
              bool start = c.url == Url::Start;
              bool open = c.url_open;
              // A value counts as part of the path from here on, and url_acted makes a later ':'
              // fail while the scheme is still open. For "{{.A}}{{.B}}" the first action gets
              // URLStart and the second URLPathNoScheme; after a '/' it would be URLPath.
              c.url = Url::Path;
              c.url_acted = true;
              if (start) return Esc::URLStart;
              return open ? Esc::URLPathNoScheme : Esc::URLPath;
            }
            switch (c.url) {
              case Url::Start:
              case Url::Path: break;
              case Url::Query: return Esc::URLQuery;
              case Url::Fragment: return Esc::URLFragment;
              case Url::Ambiguous:
                return refuse("action in attribute " + c.attr_name +
                              " where branches left the URL part ambiguous");
            }
        }
    }
    return refuse("action in an unknown context");
  }

  // Takes copies, settles both and returns the context to continue with. Anything but equal
  // contexts, or two URL values that differ only in their URL state, is an error.
  Result<Ctx> join(Ctx a, Ctx b, std::string_view what, int line) {
    PLATFORM_RETURN_IF_ERROR(settleAt(a, line));
    PLATFORM_RETURN_IF_ERROR(settleAt(b, line));
    if (a == b) return a;
    if (a.st == St::Value && b.st == St::Value && a.attr == Attr::URL && b.attr == Attr::URL) {
      // Branches that leave a URL in different parts join into one whose
      // part is unknown: a later action there is refused.
      Ctx a2 = a, b2 = b;
      a2.url = b2.url = Url::Ambiguous;
      // The cautious choice: if the scheme can still grow, or an action has written, in either
      // branch, that holds for the joined context. Branches "a" and "/a" are both in Path but
      // differ in url_open, so they too become Ambiguous.
      a2.url_open = b2.url_open = a.url_open || b.url_open;
      a2.url_acted = b2.url_acted = a.url_acted || b.url_acted;
      if (a2 == b2) return a2;
    }
    return Fail(ErrorAt(t_.name, line,
                        fmt::format("{{{{{}}}}} branches end in different contexts: {} and {}", what,
                                    describe(a), describe(b))));
  }

  // Changes the context in place and recurses into bodies. Escapers are written into the nodes on
  // the way, so after an error some actions already have theirs.
  Status walk(std::vector<Node>& nodes, Ctx& c) {
    for (Node& n : nodes) {
      last_line_ = n.line;
      switch (n.kind) {
        case Node::Kind::Text: {
          Scanner sc(c);
          if (auto e = sc.Scan(n.text)) {
            int line = n.line;
            // Adds the line breaks before the error's offset to the line where the node starts.
            for (size_t k = 0; k < e->offset && k < n.text.size(); ++k) line += n.text[k] == '\n';
            return Fail(ErrorAt(t_.name, line, e->message));
          }
          // Keeps the line number at the end of the text, which Run() uses for errors about the
          // template's end.
          for (char ch : n.text) last_line_ += ch == '\n';
          break;
        }
        case Node::Kind::Action: {
          if (!n.pipe.decl.empty()) break;  // a declaration writes nothing
          auto esc = outputEsc(c);
          if (!esc) return Fail(ErrorAt(t_.name, n.line, esc.error().text()));
          n.esc = *esc;
          break;
        }
        case Node::Kind::If:
        case Node::Kind::With: {
          PLATFORM_RETURN_IF_ERROR(settleAt(c, n.line));
          // Each branch gets its own copy of the settled context. A missing else leaves its copy
          // unchanged, which stands for the case where nothing is written.
          Ctx a = c, b = c;
          PLATFORM_RETURN_IF_ERROR(walk(n.body, a));
          PLATFORM_RETURN_IF_ERROR(walk(n.else_body, b));
          PLATFORM_ASSIGN_OR_RETURN(c, join(a, b, n.kind == Node::Kind::If ? "if" : "with", n.line));
          break;
        }
        case Node::Kind::Range: {
          PLATFORM_RETURN_IF_ERROR(settleAt(c, n.line));
          Ctx a = c, b = c;
          PLATFORM_RETURN_IF_ERROR(walk(n.body, a));
          PLATFORM_RETURN_IF_ERROR(settleAt(a, n.line));
          // The body may run again right after itself, so it must end exactly where it began.
          // There is no leeway for URLs here: in href="{{range .}}/x{{end}}" the body starts at
          // Start and ends in Path, and is refused.
          if (!(a == c)) {
            return Fail(ErrorAt(t_.name, n.line,
                                "{{range}} body ends in " + describe(a) + " but starts in " + describe(c)));
          }
          PLATFORM_RETURN_IF_ERROR(walk(n.else_body, b));
          // The body is known to end in c, so c stands for one or more rounds and only the else
          // branch remains to be joined.
          PLATFORM_ASSIGN_OR_RETURN(c, join(c, b, "range", n.line));
          break;
        }
        case Node::Kind::Template:
          // The included template is analyzed as starting in HTML text, so its escapers are right
          // only when it is included there.
          if (c.st != St::Text || !c.carry.empty()) {
            return Fail(ErrorAt(t_.name, n.line, "{{template}} in " + describe(c) + ", allowed only in HTML text"));
          }
          break;
      }
    }
    return platform::OK();
  }

  Template& t_;
  int last_line_ = 0;
};

}  // namespace

// Fills in the escapers of the given template's own nodes. An included template is not followed,
// so it needs its own call.
Status Analyze(Template& t) {
  Analyzer a(t);
  return a.Run();
}

}  // namespace htmltmpl::detail
