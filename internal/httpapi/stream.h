// Large replies written as they are made: lists of many rows (the registry
// listing, the registry lists, the run and comparison lists), in JSON as in
// CSV, go to the ResponseWriter in pieces of about 64 KiB instead of being
// built whole. The bytes are those the whole-body helpers give (writeJSON of
// the same value, encodeCSV of the same rows).
//
// A writer is fed between store calls, never while a store call holds the
// connection: a write may wait for the network peer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/http_server.h"

namespace httpapi {

// A body handed to the writer in pieces: append to Buffer(), then Maybe()
// passes it on once it holds a piece; Flush() passes on the rest.
class bodyStream {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  explicit bodyStream(platform::ResponseWriter& w) : w_(w) { buf_.reserve(kPiece + kPiece / 4); }
  bodyStream(const bodyStream&) = delete;
  bodyStream& operator=(const bodyStream&) = delete;

  std::string& Buffer() { return buf_; }
  void Maybe() {
    if (buf_.size() >= kPiece) Flush();
  }
  void Flush() {
    if (buf_.empty()) return;
    w_.Write(buf_);
    buf_.clear();
  }

 private:
  platform::ResponseWriter& w_;
  std::string buf_;
};

// ["a","b",...] in the compact escaped form of writeJSON.
void appendJSONStrings(std::string& out, std::span<const std::string> texts);

// One table of text cells sent row by row, as JSON or as a CSV download:
//
//   JSON: {"<key>":"<value>",...,"columns":[...],"rows":[[...],...]} and a
//         newline, status 200, as writeJSON of the ordered_json with those
//         members; a head member with an empty value is left out.
//   CSV:  the file of writeCSV (byte order mark, the columns, the rows),
//         status 200, as an attachment named `filename`; no head.
class tableWriter {
 public:
  enum class Format { kJSON, kCSV };
  using Head = std::vector<std::pair<std::string_view, std::string_view>>;

  // The form a list route answers in: a CSV download when the first value
  // of the query parameter `format` is exactly "csv", else JSON.
  static Format FormatOf(const platform::Request& r);

  // Writes the status, the headers and the start of the body.
  tableWriter(platform::ResponseWriter& w, Format format, const Head& head, std::span<const std::string> columns,
              std::string_view filename = {});
  tableWriter(const tableWriter&) = delete;
  tableWriter& operator=(const tableWriter&) = delete;

  // A row, as long as the columns.
  void Row(std::span<const std::string> cells);
  // Ends the body.
  void Finish();

 private:
  bodyStream out_;
  bool csv_ = false;
  bool first_ = true;
};

}  // namespace httpapi
