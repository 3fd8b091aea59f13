#include "internal/platform/http_wire.h"

#include <algorithm>
#include <optional>

#include "internal/platform/http_server.h"
#include "internal/platform/net_errors.h"

namespace platform::httpwire {

namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line without its LF and an optional CR before it.
std::string_view chomp(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error malformedChunked() { return Error::OfKind("malformed chunked encoding", ErrUnexpectedEOF); }

}  // namespace

HeadReader::State HeadReader::fail(int status, std::string text) {
  status_ = status;
  text_ = std::move(text);
  return state_ = State::kError;
}

HeadReader::State HeadReader::Feed(std::string_view buf) {
  if (state_ != State::kNeedMore) return state_;
  for (size_t i = scanned_; i < buf.size(); i++) {
    if (line_end_ == std::string::npos) {
      // Empty lines before a request line are skipped, as a client may send
      // one after a body.
      if (!started_) {
        if (buf[i] == '\r' || buf[i] == '\n') {
          start_ = i + 1;
          if (start_ > kMaxRequestLine) return fail(400, "malformed request line");
          continue;
        }
        started_ = true;
      }
      if (buf[i] != '\n') {
        if (i - start_ >= kMaxRequestLine + 1) return fail(414, "URI Too Long");
        continue;
      }
      if (chomp(buf.substr(start_, i - start_)).size() > kMaxRequestLine) return fail(414, "URI Too Long");
      line_end_ = last_lf_ = i;
      continue;
    }
    if (buf[i] == '\n') {
      std::string_view line = chomp(buf.substr(last_lf_ + 1, i - last_lf_ - 1));
      if (line.empty()) {
        consumed_ = i + 1;
        scanned_ = i + 1;
        return parse(buf.substr(start_, last_lf_ + 1 - start_));
      }
      if (++fields_ > kMaxHeaderFields || i - line_end_ > kMaxHeaderBytes) {
        return fail(431, "Request Header Fields Too Large");
      }
      last_lf_ = i;
      continue;
    }
    // The CR of the closing empty line is not part of the block.
    bool closing = buf[i] == '\r' && i == last_lf_ + 1;
    if (!closing && i - line_end_ > kMaxHeaderBytes) return fail(431, "Request Header Fields Too Large");
  }
  scanned_ = buf.size();
  return state_;
}

HeadReader::State HeadReader::parse(std::string_view head) {
  size_t lf = head.find('\n');
  std::string_view line = chomp(head.substr(0, lf));
  head.remove_prefix(lf + 1);

  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return fail(400, "malformed request line");
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fail(400, "malformed request line");
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(400, "malformed HTTP version");
  }
  if (version[5] != '1') return fail(505, "HTTP Version Not Supported");
  head_.method = std::string(method);
  head_.target = std::string(target);
  head_.minor = version[7] - '0';

  while (!head.empty()) {
    lf = head.find('\n');
    std::string_view field = chomp(head.substr(0, lf));
    head.remove_prefix(lf + 1);
    // A folded continuation line is refused rather than joined.
    if (field.front() == ' ' || field.front() == '\t') return fail(400, "malformed header line");
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) {
      return fail(400, "malformed header line");
    }
    std::string_view value = trimBlanks(field.substr(colon + 1));
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return fail(400, "malformed header line");
    }
    head_.headers.Add(field.substr(0, colon), std::string(value));
  }
  return state_ = State::kDone;
}

ChunkedReader::State ChunkedReader::fail(Error e) {
  err_ = std::move(e);
  return state_ = State::kError;
}

ChunkedReader::State ChunkedReader::Feed(std::string_view data, std::string& body, size_t* used) {
  size_t pos = 0;
  auto done = [&](State s) {
    *used = pos;
    return s;
  };
  if (state_ != State::kNeedMore) return done(state_);
  // Collects one line into line_; true once its LF has arrived.
  auto takeLine = [&](size_t max) -> std::optional<bool> {
    while (pos < data.size()) {
      char c = data[pos++];
      if (c == '\n') return true;
      line_.push_back(c);
      if (line_.size() > max) return std::nullopt;
    }
    return false;
  };
  while (pos < data.size()) {
    switch (step_) {
      case Step::kSize: {
        auto got = takeLine(kMaxChunkLine);
        if (!got) return done(fail(malformedChunked()));
        if (!*got) return done(state_);
        std::string_view size_text = chomp(line_);
        size_text = size_text.substr(0, size_text.find(';'));
        while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
        if (size_text.empty() || size_text.size() > 15) return done(fail(malformedChunked()));
        uint64_t size = 0;
        for (char ch : size_text) {
          int v = hexValue(ch);
          if (v < 0) return done(fail(malformedChunked()));
          size = size * 16 + static_cast<uint64_t>(v);
        }
        line_.clear();
        if (size == 0) {
          step_ = Step::kTrailer;
          break;
        }
        if (size > max_ - body.size()) return done(fail(Error(ErrBodyTooLarge)));
        left_ = size;
        step_ = Step::kData;
        break;
      }
      case Step::kData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - pos));
        body.append(data.substr(pos, take));
        pos += take;
        left_ -= take;
        if (left_ == 0) step_ = Step::kDataEnd;
        break;
      }
      case Step::kDataEnd: {
        auto got = takeLine(kMaxChunkLine);
        if (!got) return done(fail(malformedChunked()));
        if (!*got) return done(state_);
        if (!chomp(line_).empty()) return done(fail(malformedChunked()));
        line_.clear();
        step_ = Step::kSize;
        break;
      }
      case Step::kTrailer: {
        // Trailer fields, up to the empty line; they are not kept.
        auto got = takeLine(kMaxChunkLine);
        if (!got) return done(fail(malformedChunked()));
        if (!*got) return done(state_);
        bool end = chomp(line_).empty();
        trailer_ += line_.size();
        line_.clear();
        if (trailer_ > kMaxTrailerBytes) return done(fail(malformedChunked()));
        if (end) {
          step_ = Step::kDone;
          return done(state_ = State::kDone);
        }
        break;
      }
      case Step::kDone:
        return done(state_);
    }
  }
  return done(state_);
}

bool HasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (EqualFold(trimBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace platform::httpwire
