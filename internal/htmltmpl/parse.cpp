// Splitting a template file into text and actions, and parsing the actions.
#include <charconv>
#include <set>

#include "internal/htmltmpl/internal.h"
#include "internal/platform/quote.h"

namespace htmltmpl::detail {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// These tests cover ASCII alone. A byte of a multi-byte UTF-8 character is neither a blank nor
// part of a name, so trimming cannot cut such a character, and an action may hold one only inside
// a string literal or a comment.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class Tok : uint8_t { Dot, Field, Var, Ident, String, Number, LParen, RParen, Pipe, Declare, Assign, Comma };

// s holds a field's name without its dot, a variable's name with its $, an identifier, or a string
// with its escapes resolved; n is set for Number alone.
struct Token {
  Tok t;
  std::string s;
  int64_t n = 0;
  // Tells ".A.B" from ".A .B": in the first, B has no blank before it and parseOperand joins it to
  // A; in the second it starts an operand of its own.
  bool space_before = false;
};

// A piece of the file: static text, or the tokens of one action.
struct Item {
  bool is_text;
  int line;
  // Not empty in a text item, just as toks is not empty in an action item: Lexer::Run drops or
  // refuses empty ones, and the parser reads toks[0] without a check.
  std::string text;
  std::vector<Token> toks;
};

int countLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class Lexer {
 public:
  Lexer(const File& f) : file_(f.name), src_(f.text) {}

  Result<std::vector<Item>> Run() {
    std::vector<Item> items;
    bool trim_next = false;
    size_t pos = 0;
    // pos may equal the size, for an empty file or one that ends in "}}"; the search then finds
    // nothing, the text is empty and the loop leaves at the break below.
    while (pos <= src_.size()) {
      size_t open = src_.find("{{", pos);
      std::string_view text = src_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      int text_line = line_;
      // Counts the newlines of the whole piece before any trimming, since trimmed lines still push
      // the next action down.
      line_ += countLines(text);
      if (trim_next) {
        size_t k = 0;
        while (k < text.size() && isSpace(text[k])) ++k;
        text_line += countLines(text.substr(0, k));
        text.remove_prefix(k);
        trim_next = false;
      }
      if (!text.empty()) {
        if (!items.empty() && items.back().is_text) {
          items.back().text += text;
        } else {
          items.push_back(Item{true, text_line, std::string(text), {}});
        }
      }
      if (open == std::string_view::npos) break;
      pos = open + 2;
      // The "-" trims only when a blank follows it: "{{- 3}}" trims and yields 3, while "{{-3}}"
      // is the number -3.
      bool trim_left = pos + 1 < src_.size() && src_[pos] == '-' && isSpace(src_[pos + 1]);
      if (trim_left) {
        pos += 2;
        if (!items.empty() && items.back().is_text) {
          std::string& t = items.back().text;
          while (!t.empty() && isSpace(t.back())) t.pop_back();
          if (t.empty()) items.pop_back();
        }
      }
      // Takes the line of the opening braces before lexAction moves line_ through an action of
      // several lines.
      Item action{false, line_, {}, {}};
      bool trim_right = false, comment = false;
      PLATFORM_RETURN_IF_ERROR(lexAction(pos, action.toks, trim_right, comment));
      trim_next = trim_right;
      if (comment) continue;
      if (action.toks.empty()) return Fail(ErrorAt(file_, action.line, "empty action"));
      items.push_back(std::move(action));
    }
    return items;
  }

 private:
  platform::Error err(std::string_view msg) const { return ErrorAt(file_, line_, msg); }

  // Whether the action ends at `p`: "}}" or " -}}" (setting trim).
  bool atClose(size_t p, bool& trim, size_t& len) const {
    if (src_.substr(p, 2) == "}}") {
      trim = false;
      len = 2;
      return true;
    }
    // The blank is part of this delimiter, so lexAction must test for the close before it skips a
    // blank; otherwise " -}}" would leave a lone "-", which is refused.
    if (p + 3 < src_.size() && isSpace(src_[p]) && src_.substr(p + 1, 3) == "-}}") {
      trim = true;
      len = 4;
      return true;
    }
    return false;
  }

  Status lexAction(size_t& pos, std::vector<Token>& toks, bool& trim, bool& comment) {
    // A comment fills the whole action: {{/* … */}}.
    size_t p = pos;
    while (p < src_.size() && isSpace(src_[p])) ++p;
    if (src_.substr(p, 2) == "/*") {
      size_t end = src_.find("*/", p + 2);
      if (end == std::string_view::npos) return Fail(err("unclosed comment"));
      line_ += countLines(src_.substr(pos, end - pos));
      size_t q = end + 2, len = 0;
      if (!atClose(q, trim, len)) return Fail(err("comment ends before closing delimiter"));
      pos = q + len;
      comment = true;
      return platform::OK();
    }
    bool space = true;
    for (;;) {
      if (pos >= src_.size()) return Fail(err("unclosed action"));
      size_t len = 0;
      if (atClose(pos, trim, len)) {
        pos += len;
        return platform::OK();
      }
      char c = src_[pos];
      if (isSpace(c)) {
        if (c == '\n') ++line_;
        ++pos;
        space = true;
        continue;
      }
      Token t{Tok::Dot, {}, 0, space};
      space = false;
      if (c == '.') {
        size_t q = pos + 1;
        while (q < src_.size() && isIdentChar(src_[q])) ++q;
        if (q > pos + 1) {
          // A name cannot begin with a digit: "." is the dot and ".A" a field, but ".1" is
          // refused.
          if (!isIdentStart(src_[pos + 1])) return Fail(err("bad field name"));
          t.t = Tok::Field;
          t.s = std::string(src_.substr(pos + 1, q - pos - 1));
        }
        pos = q;
      } else if (c == '$') {
        // The $ stays in the name. A bare "$" is a variable too, which Parser::Run puts in scope
        // for each define.
        size_t q = pos + 1;
        while (q < src_.size() && isIdentChar(src_[q])) ++q;
        t.t = Tok::Var;
        t.s = std::string(src_.substr(pos, q - pos));
        pos = q;
      } else if (isIdentStart(c)) {
        size_t q = pos;
        while (q < src_.size() && isIdentChar(src_[q])) ++q;
        t.t = Tok::Ident;
        t.s = std::string(src_.substr(pos, q - pos));
        pos = q;
      } else if (isDigit(c) || (c == '-' && pos + 1 < src_.size() && isDigit(src_[pos + 1]))) {
        // Letters are gathered as well, so "12ab" is taken whole; from_chars stops after "12" and
        // the check of res.ptr refuses it rather than splitting it into two tokens. A number too
        // large for int64_t fails through res.ec.
        size_t q = pos + 1;
        while (q < src_.size() && isIdentChar(src_[q])) ++q;
        std::string_view num = src_.substr(pos, q - pos);
        if (q < src_.size() && src_[q] == '.') return Fail(err("floating-point numbers are not supported"));
        auto res = std::from_chars(num.data(), num.data() + num.size(), t.n);
        if (res.ec != std::errc() || res.ptr != num.data() + num.size()) {
          return Fail(err("bad number " + platform::Quote(num)));
        }
        t.t = Tok::Number;
        pos = q;
      } else if (c == '"') {
        t.t = Tok::String;
        PLATFORM_RETURN_IF_ERROR(lexString(pos, t.s));
      } else if (c == '(') {
        t.t = Tok::LParen;
        ++pos;
      } else if (c == ')') {
        t.t = Tok::RParen;
        ++pos;
      } else if (c == '|') {
        t.t = Tok::Pipe;
        ++pos;
      } else if (c == ',') {
        t.t = Tok::Comma;
        ++pos;
      } else if (c == ':' && pos + 1 < src_.size() && src_[pos + 1] == '=') {
        t.t = Tok::Declare;
        pos += 2;
      } else if (c == '=') {
        t.t = Tok::Assign;
        ++pos;
      } else {
        return Fail(err("unexpected " + platform::Quote(std::string_view(&src_[pos], 1)) + " in action"));
      }
      toks.push_back(std::move(t));
    }
  }

  // Starts at the opening quote and appends the decoded text to out. pos moves past the closing
  // quote only on success. A raw newline stops the scan, so a missing quote is reported on the
  // line where the string began.
  Status lexString(size_t& pos, std::string& out) {
    size_t p = pos + 1;
    while (p < src_.size()) {
      char c = src_[p];
      if (c == '"') {
        pos = p + 1;
        return platform::OK();
      }
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        ++p;
        continue;
      }
      if (p + 1 >= src_.size()) break;
      char e = src_[p + 1];
      p += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t r = 0;
          if (p + 4 > src_.size()) return Fail(err("bad \\u escape in string"));
          auto res = std::from_chars(src_.data() + p, src_.data() + p + 4, r, 16);
          if (res.ec != std::errc() || res.ptr != src_.data() + p + 4 || (r >= 0xD800 && r < 0xE000)) {
            return Fail(err("bad \\u escape in string"));
          }
          AppendUTF8(out, r);
          p += 4;
          break;
        }
        default: return Fail(err("unknown escape \\" + std::string(1, e) + " in string"));
      }
    }
    return Fail(err("unterminated string"));
  }

  std::string file_;
  // A view of the caller's text. Items and tokens copy what they take from it, so the text need
  // not outlive the lexer.
  std::string_view src_;
  int line_ = 1;
};

// Words with a meaning of their own at the start of an action. parseOperand refuses them as
// operands too, so a function registered under one of these names cannot be called.
bool isKeyword(std::string_view s) {
  static const std::set<std::string_view> kw = {"define", "end", "if", "else", "range", "with",
                                                "template", "block", "break", "continue", "nil"};
  return kw.contains(s);
}

// None means that the name is not built in. parseOperand turns to the FuncMap only then, so a
// registered function called "len" would not be looked up.
Builtin builtinOf(std::string_view s) {
  if (s == "and") return Builtin::And;
  if (s == "or") return Builtin::Or;
  if (s == "not") return Builtin::Not;
  if (s == "eq") return Builtin::Eq;
  if (s == "ne") return Builtin::Ne;
  if (s == "lt") return Builtin::Lt;
  if (s == "le") return Builtin::Le;
  if (s == "gt") return Builtin::Gt;
  if (s == "ge") return Builtin::Ge;
  if (s == "len") return Builtin::Len;
  if (s == "index") return Builtin::Index;
  return Builtin::None;
}

// Recursive descent with two positions: pos_ walks the items of the file across nested parseList
// and parseControl calls, and tp_ walks the tokens of the single action being parsed.
class Parser {
 public:
  Parser(const File& f, const FuncMap& funcs, std::vector<Item> items)
      : file_(f.name), funcs_(funcs), items_(std::move(items)) {}

  Status Run(std::vector<Template>& out) {
    while (pos_ < items_.size()) {
      Item& it = items_[pos_++];
      // Errors carry the file's name until a define's name is known, and again between defines.
      name_ = file_;
      line_ = it.line;
      if (it.is_text) {
        for (char c : it.text) {
          if (!isSpace(c)) return Fail(err("text outside {{define}}"));
        }
        continue;
      }
      if (it.toks[0].t != Tok::Ident || it.toks[0].s != "define") {
        return Fail(err("only {{define}} may stand outside a define"));
      }
      if (it.toks.size() != 2 || it.toks[1].t != Tok::String) {
        return Fail(err("{{define}} takes one literal name"));
      }
      Template t;
      t.name = it.toks[1].s;
      t.file = file_;
      t.line = it.line;
      name_ = t.name;
      // Points into the local template, so it is set anew for each define before parseList can
      // reach a {{template}} call.
      calls_ = &t.calls;
      // Starting the scope again with "$" alone keeps variables of one define out of the next.
      vars_ = {"$"};
      std::string ended;
      PLATFORM_ASSIGN_OR_RETURN(t.body, parseList(ended));
      if (ended != "end") return Fail(err("{{else}} outside if, range or with"));
      out.push_back(std::move(t));
    }
    return platform::OK();
  }

 private:
  platform::Error err(std::string_view msg) const { return ErrorAt(name_, line_, msg); }

  // Parses nodes up to {{end}} or {{else}}; `ended` tells which. The tokens
  // after "else" (for `else if`) are left in else_rest_.
  Result<std::vector<Node>> parseList(std::string& ended) {
    std::vector<Node> nodes;
    while (pos_ < items_.size()) {
      Item& it = items_[pos_++];
      line_ = it.line;
      if (it.is_text) {
        Node n;
        n.kind = Node::Kind::Text;
        n.line = it.line;
        n.text = it.text;
        nodes.push_back(std::move(n));
        continue;
      }
      const Token& first = it.toks[0];
      if (first.t == Tok::Ident && isKeyword(first.s)) {
        const std::string& kw = first.s;
        if (kw == "end") {
          if (it.toks.size() != 1) return Fail(err("unexpected tokens after {{end}}"));
          ended = "end";
          return nodes;
        }
        if (kw == "else") {
          ended = "else";
          // For "{{else if .X}}" this keeps "if" and ".X", which parseControl checks and turns
          // into a nested if.
          else_rest_.assign(it.toks.begin() + 1, it.toks.end());
          return nodes;
        }
        if (kw == "if" || kw == "range" || kw == "with") {
          std::vector<Token> rest(it.toks.begin() + 1, it.toks.end());
          // kw and it refer into items_, which does not change during parsing, so they stay valid
          // through the recursion.
          PLATFORM_ASSIGN_OR_RETURN(Node n, parseControl(kw, std::move(rest), it.line));
          nodes.push_back(std::move(n));
          continue;
        }
        if (kw == "template") {
          PLATFORM_ASSIGN_OR_RETURN(Node n, parseTemplateCall(it));
          nodes.push_back(std::move(n));
          continue;
        }
        if (kw == "define") return Fail(err("{{define}} inside a define"));
        if (kw == "nil") return Fail(err("nil is not supported"));
        return Fail(err("{{" + kw + "}} is not supported"));
      }
      Node n;
      n.kind = Node::Kind::Action;
      n.line = it.line;
      n.has_pipe = true;
      PLATFORM_ASSIGN_OR_RETURN(n.pipe, parsePipelineTokens(it.toks, /*allow_decl=*/1));
      // The variable joins the scope after its pipeline is parsed, so "{{$x := $x}}" is refused
      // unless an outer $x exists.
      for (const std::string& v : n.pipe.decl) vars_.push_back(v);
      nodes.push_back(std::move(n));
    }
    return Fail(err("unexpected end of file: missing {{end}}"));
  }

  Result<Node> parseControl(const std::string& kw, std::vector<Token> toks, int line) {
    Node n;
    n.kind = kw == "if" ? Node::Kind::If : kw == "range" ? Node::Kind::Range : Node::Kind::With;
    n.line = line;
    n.has_pipe = true;
    // Scope is a stack cut back to this mark. For "{{with $a := .A}}{{$b := 1}}{{else}}" vars_
    // grows from [$] to [$, $a, $b], is cut to [$, $a] for the else part, and returns to [$] at
    // the end.
    size_t mark = vars_.size();
    if (toks.empty()) return Fail(err("missing value for {{" + kw + "}}"));
    PLATFORM_ASSIGN_OR_RETURN(n.pipe, parsePipelineTokens(toks, kw == "range" ? 2 : 1));
    for (const std::string& v : n.pipe.decl) vars_.push_back(v);
    std::string ended;
    PLATFORM_ASSIGN_OR_RETURN(n.body, parseList(ended));
    // The variables of if and with stay visible in {{else}}; range's do not.
    vars_.resize(n.kind == Node::Kind::Range ? mark : mark + n.pipe.decl.size());
    if (ended == "else") {
      // Moved out at once, because parsing the nested if can fill else_rest_ again with the tokens
      // of a further {{else}}.
      std::vector<Token> rest = std::move(else_rest_);
      if (!rest.empty()) {
        if (kw != "if" || rest[0].t != Tok::Ident || rest[0].s != "if") {
          return Fail(err("only {{else if}} may follow {{else}}"));
        }
        // Leaves the tokens after the word "if", the same form in which parseList hands them over.
        rest.erase(rest.begin());
        // else if: a nested if that consumes the closing {{end}}.
        PLATFORM_ASSIGN_OR_RETURN(Node nested, parseControl("if", std::move(rest), line_));
        // The rest of the chain hangs here as one If node: in "{{if .A}}a{{else if
        // .B}}b{{else}}c{{end}}" the outer else holds the if on .B, whose own else holds "c". No
        // {{end}} is left to read for the outer if.
        n.else_body.push_back(std::move(nested));
      } else {
        PLATFORM_ASSIGN_OR_RETURN(n.else_body, parseList(ended));
        if (ended != "end") return Fail(err("{{else}} after {{else}}"));
      }
    }
    vars_.resize(mark);
    return n;
  }

  // Also notes the name and line in the define's call list. Whether the name exists is not known
  // yet, since it may be defined later or in another file; Set::Parse checks that once every file
  // is read.
  Result<Node> parseTemplateCall(const Item& it) {
    Node n;
    n.kind = Node::Kind::Template;
    n.line = it.line;
    if (it.toks.size() < 2 || it.toks[1].t != Tok::String) {
      return Fail(err("{{template}} takes a literal name"));
    }
    n.text = it.toks[1].s;
    calls_->emplace_back(n.text, it.line);
    if (it.toks.size() > 2) {
      std::vector<Token> rest(it.toks.begin() + 2, it.toks.end());
      rest[0].space_before = true;
      PLATFORM_ASSIGN_OR_RETURN(n.pipe, parsePipelineTokens(rest, 0));
      n.has_pipe = true;
    }
    return n;
  }

  // allow_decl: how many declared variables the pipeline may start with.
  Result<Pipeline> parsePipelineTokens(const std::vector<Token>& toks, int allow_decl) {
    // parseCommands and parseOperand read through this pointer, so toks must stay alive until this
    // call returns. Pipelines in a control body are parsed after the control's own, so they may
    // replace it.
    toks_ = &toks;
    tp_ = 0;
    Pipeline p;
    // Declarations: $x := … or $i, $v := …
    if (toks.size() >= 2 && toks[0].t == Tok::Var && toks[1].t == Tok::Assign) {
      return Fail(err("re-assignment of " + toks[0].s + " is not supported"));
    }
    if (toks.size() >= 2 && toks[0].t == Tok::Var && toks[1].t == Tok::Declare) {
      p.decl.push_back(toks[0].s);
      tp_ = 2;
    } else if (toks.size() >= 4 && toks[0].t == Tok::Var && toks[1].t == Tok::Comma &&
               toks[2].t == Tok::Var && toks[3].t == Tok::Declare) {
      p.decl = {toks[0].s, toks[2].s};
      tp_ = 4;
    }
    // The limit is 0 for {{template}}, 1 for plain actions, if and with, and 2 for range; "{{if
    // $i, $v := .L}}" declares 2 against a limit of 1 and is refused.
    if (static_cast<int>(p.decl.size()) > allow_decl) {
      return Fail(err(p.decl.size() == 2 ? "two variables are declared only by {{range}}"
                                         : "a variable cannot be declared here"));
    }
    for (const std::string& v : p.decl) {
      if (v == "$") return Fail(err("cannot declare $"));
    }
    PLATFORM_RETURN_IF_ERROR(parseCommands(p, /*nested=*/false));
    if (tp_ != toks.size()) return Fail(err("unexpected " + describe(toks[tp_]) + " in action"));
    return p;
  }

  // Splits at "|" into commands: "3 | cat 1 2" gives the command [3] and then [cat, 1, 2]. When
  // nested, it stops at ")" and leaves that token for parseOperand.
  Status parseCommands(Pipeline& p, bool nested) {
    const auto& toks = *toks_;
    for (;;) {
      Command c;
      while (tp_ < toks.size() && toks[tp_].t != Tok::Pipe && toks[tp_].t != Tok::RParen) {
        if (toks[tp_].t == Tok::Declare || toks[tp_].t == Tok::Comma || toks[tp_].t == Tok::Assign) {
          return Fail(err("unexpected " + describe(toks[tp_]) + " in action"));
        }
        PLATFORM_ASSIGN_OR_RETURN(Term t, parseOperand());
        c.terms.push_back(std::move(t));
      }
      // Reached for "| f", "f |", "()" and "$x :=" with nothing after it.
      if (c.terms.empty()) return Fail(err("missing value in pipeline"));
      const Term& head = c.terms[0];
      // A command that does not start with a function must be a lone value and the first in its
      // pipeline; ".Method 1" and "1 | .A" each break one half of that.
      if (head.kind != Term::Kind::Func) {
        if (c.terms.size() > 1) return Fail(err("only functions take arguments (fields with arguments are not supported)"));
        if (!p.cmds.empty()) return Fail(err("cannot pipe a value into a non-function"));
      }
      p.cmds.push_back(std::move(c));
      if (tp_ < toks.size() && toks[tp_].t == Tok::Pipe) {
        ++tp_;
        continue;
      }
      if (tp_ < toks.size() && toks[tp_].t == Tok::RParen && !nested) {
        return Fail(err("unexpected \")\" in action"));
      }
      return platform::OK();
    }
  }

  Result<Term> parseOperand() {
    const auto& toks = *toks_;
    const Token& tk = toks[tp_++];
    Term t;
    switch (tk.t) {
      case Tok::Dot: t.kind = Term::Kind::Dot; break;
      case Tok::Field:
        t.kind = Term::Kind::Dot;
        t.fields.push_back(tk.s);
        break;
      case Tok::Var:
        // Checked by name against the variables in scope at this point of the source, so an
        // unknown variable fails at parse even in a branch that would not run.
        if (std::find(vars_.begin(), vars_.end(), tk.s) == vars_.end()) {
          return Fail(err("undefined variable " + tk.s));
        }
        t.kind = Term::Kind::Var;
        t.text = tk.s;
        break;
      case Tok::String:
        t.kind = Term::Kind::String;
        t.text = tk.s;
        break;
      case Tok::Number:
        t.kind = Term::Kind::Int;
        t.num = tk.n;
        break;
      case Tok::LParen: {
        auto inner = std::make_shared<Pipeline>();
        // Recursion goes on with the same tp_, so when it returns tp_ stands at the matching ")"
        // or at the end of the action.
        PLATFORM_RETURN_IF_ERROR(parseCommands(*inner, /*nested=*/true));
        if (tp_ >= toks.size() || toks[tp_].t != Tok::RParen) return Fail(err("unclosed \"(\""));
        ++tp_;
        t.kind = Term::Kind::Pipe;
        t.pipe = std::move(inner);
        break;
      }
      case Tok::Ident:
        if (tk.s == "true" || tk.s == "false") {
          t.kind = Term::Kind::Bool;
          t.flag = tk.s == "true";
          break;
        }
        if (isKeyword(tk.s)) return Fail(err("unexpected " + tk.s + " in action"));
        t.kind = Term::Kind::Func;
        t.text = tk.s;
        t.builtin = builtinOf(tk.s);
        if (t.builtin == Builtin::None) {
          auto it = funcs_.find(tk.s);
          if (it == funcs_.end()) return Fail(err("function " + platform::Quote(tk.s) + " not defined"));
          // Points into the caller's map, so that map must outlive the templates and keep this
          // entry. Set::Parse passes the map stored beside them.
          t.func = &it->second;
        }
        break;
      default:
        return Fail(err("unexpected " + describe(tk) + " in action"));
    }
    // Fields read from the operand, written without blanks: .A.B, $x.A, (p).A
    while (tp_ < toks.size() && toks[tp_].t == Tok::Field && !toks[tp_].space_before) {
      // Only the dot, a variable or a parenthesised pipeline can have fields read from it. A
      // call's result needs the parentheses: "(f .X).Name".
      if (t.kind == Term::Kind::Func || t.kind == Term::Kind::String || t.kind == Term::Kind::Int ||
          t.kind == Term::Kind::Bool) {
        return Fail(err("cannot read field " + toks[tp_].s + " of " + describe(tk)));
      }
      t.fields.push_back(toks[tp_++].s);
    }
    return t;
  }

  // Spells a token for messages much as the template's author wrote it, for example "field .X" or
  // "variable $x".
  static std::string describe(const Token& t) {
    switch (t.t) {
      case Tok::Dot: return "\".\"";
      case Tok::Field: return "field ." + t.s;
      case Tok::Var: return "variable " + t.s;
      case Tok::Ident: return t.s;
      case Tok::String: return "string " + platform::Quote(t.s);
      case Tok::Number: return "number " + std::to_string(t.n);
      case Tok::LParen: return "\"(\"";
      case Tok::RParen: return "\")\"";
      case Tok::Pipe: return "\"|\"";
      case Tok::Declare: return "\":=\"";
      case Tok::Assign: return "\"=\"";
      case Tok::Comma: return "\",\"";
    }
    return "token";
  }

  std::string file_;
  const FuncMap& funcs_;
  std::vector<Item> items_;
  size_t pos_ = 0;
  std::string name_;
  int line_ = 0;
  std::vector<std::string> vars_;
  std::vector<Token> else_rest_;
  std::vector<std::pair<std::string, int>>* calls_ = nullptr;
  const std::vector<Token>* toks_ = nullptr;
  size_t tp_ = 0;
};

}  // namespace

// The message goes in as an argument, not as the format, so braces such as those of "{{end}}" in
// it are left alone. ErrorAt("a", 2, "empty action") reads "template a:2: empty action".
platform::Error ErrorAt(std::string_view name, int line, std::string_view message) {
  return platform::Errorf("template {}:{}: {}", name, line, message);
}

// The whole file is split before any of it is parsed, so a lexical error near the end is reported
// ahead of a misplaced action at the top, and under the file's name. On failure, out may already
// hold earlier defines.
Status ParseFile(const File& file, const FuncMap& funcs, std::vector<Template>& out) {
  Lexer lx(file);
  PLATFORM_ASSIGN_OR_RETURN(std::vector<Item> items, lx.Run());
  Parser p(file, funcs, std::move(items));
  return p.Run(out);
}

}  // namespace htmltmpl::detail
