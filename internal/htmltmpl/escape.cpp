// Writing values in each escaping context.
#include <charconv>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "internal/htmltmpl/internal.h"
#include "internal/platform/json.h"
#include "internal/platform/quote.h"
#include "internal/platform/timetext.h"

namespace htmltmpl::detail {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kFiltered = "ZgotmplZ";
constexpr char kHex[] = "0123456789ABCDEF";

// Two uppercase hex digits follow the '%', high half first, so byte 0x2F becomes %2F. The
// parameter is unsigned because a negative char would index outside kHex.
void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void appendUnicodeEscape(std::string& out, char32_t r) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(r >> shift) & 15];
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes that may stand in a URL as they are (RFC 3986 unreserved and
// reserved characters). Everything else is percent-encoded.
bool isURLChar(unsigned char c) {
  if (isAlnum(c)) return true;
  // '%', '"', '<', '>', '\\', blanks, controls and bytes from 0x80 up fall to the default and get
  // encoded. '&' and '\'' pass, so the result still has to be HTML-escaped before it goes into an
  // attribute.
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#':
    case '[': case ']': case '@': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Whether a URL text starts with a scheme other than http, https and mailto.
// A text whose first ':' comes after a '/', '?' or '#' is relative.
bool hasUnsafeScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // Everything before the first ':' counts as the scheme. "a/b:c" is relative and accepted, while
  // ":x" has an empty scheme and " http:x" has one with a leading blank, so both are refused.
  std::string_view before = url.substr(0, colon);
  if (before.find_first_of("/?#") != std::string_view::npos) return false;
  std::string scheme;
  // Lowered by hand for ASCII only, so the result does not depend on the locale and "HTTPS:"
  // matches "https".
  for (char c : before) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

// Percent-encodes the bytes of a URL that do not belong in one; existing
// %XX escapes are kept, a stray '%' becomes %25.
std::string normalizeURL(std::string_view url) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // Both hex digits must exist before they are read. "%2F" is copied whole, while the '%' of
    // "50%" or "%zz" falls through to appendPercent and gives "50%25" or "%25zz".
    if (c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2])) {
      out += url.substr(i, 3);
      // The loop's own ++i steps over the third character of the escape.
      i += 2;
    } else if (isURLChar(c)) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// One path segment: unreserved characters and $ & + : = @ stay, the rest
// (/ ? # % ; , and blanks included) is percent-encoded.
std::string pathSegmentEscape(std::string_view s, bool keep_colon) {
  std::string out;
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '$' || c == '&' ||
        c == '+' || (c == ':' && keep_colon) || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// A query component: unreserved characters stay, a blank becomes `space`,
// everything else is percent-encoded.
std::string componentEscape(std::string_view s, std::string_view space) {
  std::string out;
  // Works byte by byte, so a character of several UTF-8 bytes gives one escape per byte: U+00E9
  // becomes %C3%A9.
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += space;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// An allow list for a single CSS value such as "#fff" or "1.5em". Quotes, ':', ';', parentheses,
// slashes and backslashes are refused, so a value cannot close its declaration, call a function or
// open a comment. Since no accepted character is special in HTML, Emit writes the text without
// further escaping. An empty text passes.
bool styleSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (!(isAlnum(c) || c == '-' || c == '+' || c == '.' || c == '#' || c == '%' || c == ',' ||
          c == ' ')) {
      return false;
    }
  }
  return true;
}

// A JavaScript string literal in double quotes whose content holds no quote,
// backtick, angle bracket, ampersand, line separator or control character.
void appendJSString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    platform::DecodedRune d = platform::DecodeRune(s);
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    switch (r) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': case '\'': case '`': case '<': case '>': case '&': case 0x2028: case 0x2029:
        appendUnicodeEscape(out, r);
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          appendUnicodeEscape(out, r);
        } else if (r == 0xFFFD) {
          out += kReplacement;
        } else {
          // The rune was already removed from the front of s, so its bytes lie just before
          // s.data(); they are copied unchanged.
          out += std::string_view(s.data() - d.size, d.size);
        }
    }
  }
  out += '"';
}

Status appendDouble(std::string& out, double d) {
  // Infinity and NaN have no JSON form, so they are refused before anything is appended.
  if (!std::isfinite(d)) return Fail(platform::Error("cannot write a non-finite number"));
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // regardless of locale: 0.1 stays "0.1". That form is far shorter than 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
  return platform::OK();
}

// Writes the parsed tree anew instead of copying the source text, so that every string and key at
// any depth goes through appendJSString. If a nested value fails, the part written so far stays in
// out.
Status appendJSONValue(std::string& out, const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: out += j.dump(); break;
    case nlohmann::json::value_t::string: appendJSString(out, j.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ',';
        first = false;
        PLATFORM_RETURN_IF_ERROR(appendJSONValue(out, e));
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // nlohmann::json keeps object members sorted by key, so the output order can differ from
      // that of the source text.
      for (const auto& [k, e] : j.items()) {
        if (!first) out += ',';
        first = false;
        appendJSString(out, k);
        out += ':';
        PLATFORM_RETURN_IF_ERROR(appendJSONValue(out, e));
      }
      out += '}';
      break;
    }
    default: return Fail(platform::Error("unsupported JSON value"));
  }
  return platform::OK();
}

// Whether the text is one JSON value (numbers of any size accepted).
Status checkJSON(const std::string& text) {
  if (!nlohmann::json::accept(text)) return Fail(platform::Error("invalid trusted JSON"));
  return platform::OK();
}

// A value as a JavaScript (and JSON) literal.
Status appendJSLiteral(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return platform::OK();
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return platform::OK();
    case Kind::Int: out += std::to_string(v.AsInt()); return platform::OK();
    case Kind::Double: return appendDouble(out, v.AsDouble());
    case Kind::Text:
    case Kind::HTML: appendJSString(out, v.AsText()); return platform::OK();
    case Kind::Time: appendJSString(out, platform::FormatTimeText(v.AsTime())); return platform::OK();
    // Parsed and rewritten rather than pasted, because this literal may land in a script or
    // attribute where the raw text of its strings could matter.
    case Kind::JSON: {
      auto parsed = platform::ParseJSON(v.AsText());
      if (!parsed) return Fail(platform::Wrap("invalid trusted JSON", parsed.error()));
      return appendJSONValue(out, *parsed);
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      // Elements are written straight into out as they are reached, so a failing element leaves an
      // unfinished literal there.
      for (const Value& e : v.AsList()) {
        if (!first) out += ',';
        first = false;
        PLATFORM_RETURN_IF_ERROR(appendJSLiteral(out, e));
      }
      out += ']';
      return platform::OK();
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.AsMap().entries()) {
        if (!first) out += ',';
        first = false;
        appendJSString(out, k);
        out += ':';
        PLATFORM_RETURN_IF_ERROR(appendJSLiteral(out, e));
      }
      out += '}';
      return platform::OK();
    }
    case Kind::Record: {
      out += '{';
      bool first = true;
      for (const Record::Field& f : v.AsRecord().fields()) {
        if (!first) out += ',';
        first = false;
        appendJSString(out, f.name);
        out += ':';
        // A field with a method is computed only now, when it is written; an error from the method
        // ends the whole literal.
        if (f.method) {
          PLATFORM_ASSIGN_OR_RETURN(Value got, f.method());
          PLATFORM_RETURN_IF_ERROR(appendJSLiteral(out, got));
        } else {
          PLATFORM_RETURN_IF_ERROR(appendJSLiteral(out, f.value));
        }
      }
      out += '}';
      return platform::OK();
    }
  }
  return platform::OK();
}

// Trusted JSON inside a JSON script element: the bytes as they are, with the
// characters that could end the element or confuse an HTML parser escaped.
void appendScriptJSON(std::string& out, std::string_view json) {
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      appendUnicodeEscape(out, json[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    // ASCII is handled without decoding; only bytes from 0x80 up go to DecodeRune.
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case 0: out += kReplacement; break;
        default: out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    platform::DecodedRune d = platform::DecodeRune(s);
    // A size of 1 marks an undecodable byte, since a real U+FFFD takes three bytes and is copied
    // as it is. Bad input is replaced one byte at a time, so the valid text after it survives.
    if (d.rune == 0xFFFD && d.size == 1) {
      out += kReplacement;
    } else {
      out += s.substr(0, d.size);
    }
    s.remove_prefix(d.size);
  }
}

void AppendUTF8(std::string& out, uint32_t r) {
  // Done first, so that the branches below see only encodable values, and the replacement itself
  // takes the three-byte branch.
  if (r == 0 || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // The lead byte holds the top 4 bits and each following byte 6 more: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

Result<std::string> PrintText(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return std::string();
    case Kind::Bool: return std::string(v.AsBool() ? "true" : "false");
    case Kind::Int: return std::to_string(v.AsInt());
    case Kind::Double: {
      std::string out;
      PLATFORM_RETURN_IF_ERROR(appendDouble(out, v.AsDouble()));
      return out;
    }
    case Kind::Text:
    case Kind::HTML:
    case Kind::JSON: return v.AsText();
    // Lists, maps, records and times have no plain text form here, although appendJSLiteral can
    // write them.
    default:
      return Fail(platform::Errorf("cannot print a {} value", KindName(v.kind())));
  }
}

Status Emit(std::string& out, Esc esc, const Value& v) {
  switch (esc) {
    case Esc::None: return platform::OK();
    case Esc::JSAttr: {
      // Built apart from out because the finished literal is escaped a second time for the
      // attribute: the text a becomes "a" and then &#34;a&#34;. The browser undoes the HTML layer
      // before it runs the script.
      std::string lit;
      PLATFORM_RETURN_IF_ERROR(appendJSLiteral(lit, v));
      AppendHTMLEscaped(out, lit);
      return platform::OK();
    }
    case Esc::JS: return appendJSLiteral(out, v);
    case Esc::JSON:
      // Text of Kind::JSON keeps its own spacing, key order and number spelling here; other kinds
      // are turned into a literal.
      if (v.kind() == Kind::JSON) {
        PLATFORM_RETURN_IF_ERROR(checkJSON(v.AsText()));
        appendScriptJSON(out, v.AsText());
        return platform::OK();
      }
      return appendJSLiteral(out, v);
    case Esc::Trigger:
      // Checked by kind before printing, so a text is refused even when it holds only digits.
      if (v.kind() != Kind::Int && v.kind() != Kind::Double && v.kind() != Kind::Bool) {
        return Fail(platform::Errorf("hx-trigger takes only numbers and booleans, not a {} value",
                                     KindName(v.kind())));
      }
      break;
    default: break;
  }
  // The only case where markup is written unescaped. The same value in an attribute or RCDATA
  // context goes on to PrintText and is escaped like any text.
  if (esc == Esc::HTML && v.kind() == Kind::HTML) {
    out += v.AsText();
    return platform::OK();
  }
  PLATFORM_ASSIGN_OR_RETURN(std::string text, PrintText(v));
  switch (esc) {
    case Esc::URLStart:
      if (hasUnsafeScheme(text)) {
        out += "#";
        out += kFiltered;
      } else {
        // normalizeURL keeps '&' and '\'', so HTML escaping is still needed: "?a=1&b=2" is written
        // as "?a=1&amp;b=2".
        AppendHTMLEscaped(out, normalizeURL(text));
      }
      break;
    case Esc::URLPath: AppendHTMLEscaped(out, pathSegmentEscape(text, true)); break;
    case Esc::URLPathNoScheme: AppendHTMLEscaped(out, pathSegmentEscape(text, false)); break;
    // The result holds only letters, digits, "-._~", '+' and %XX escapes, none of them special in
    // HTML, so no second escaping follows.
    case Esc::URLQuery: out += componentEscape(text, "+"); break;
    case Esc::URLFragment: out += componentEscape(text, "%20"); break;
    case Esc::Style:
      if (styleSafe(text)) {
        out += text;
      } else {
        out += kFiltered;
      }
      break;
    default: AppendHTMLEscaped(out, text); break;
  }
  return platform::OK();
}

}  // namespace htmltmpl::detail
