/*
 * Turns the enum arrays of the header into parsers, membership tests and lists of texts. The
 * templates walk an array and call Text on each value, so the public functions differ only in the
 * array they pass and no word is spelled a second time here.
 */
#include "internal/platform/domain.h"


#include <fmt/format.h>

namespace platform {

namespace {

template <typename E, size_t N>
std::vector<std::string> textsOf(const std::array<E, N>& all) {
  std::vector<std::string> out;
  out.reserve(N);
  for (E e : all) out.emplace_back(Text(e));
  return out;
}

// Returns the first value whose text equals s byte for byte; a linear scan is enough for arrays of
// at most eight values.
template <typename E, size_t N>
std::optional<E> parseIn(const std::array<E, N>& all, std::string_view s) {
  for (E e : all) {
    if (Text(e) == s) return e;
  }
  return std::nullopt;
}

template <typename E, size_t N>
bool textIn(const std::array<E, N>& set, std::string_view s) {
  return parseIn(set, s).has_value();
}

}  // namespace

std::optional<Verdict> ParseVerdict(std::string_view s) { return parseIn(kVerdicts, s); }

const std::vector<std::string>& VerdictTexts() {
  // Built on the first call, once even when threads race, and kept until exit, so callers may hold
  // the reference.
  static const std::vector<std::string> texts = textsOf(kVerdicts);
  return texts;
}

std::string VerdictWhenSQL(std::string_view ok, std::string_view total) {
  // Both arguments are pasted in unquoted, ok twice, so they must be SQL expressions that can
  // stand beside "=".
  return fmt::format("WHEN {0} = 0 THEN '{2}' WHEN {0} = {1} THEN '{3}' ELSE '{4}'", ok, total, Text(Verdict::Fail),
                     Text(Verdict::Pass), Text(Verdict::Partial));
}

std::optional<IPState> ParseIPState(std::string_view s) { return parseIn(kIPStates, s); }

bool IsActiveIPStateText(std::string_view s) { return textIn(kActiveIPStates, s); }
bool IsTerminalIPStateText(std::string_view s) { return textIn(kTerminalIPStates, s); }

const std::vector<std::string>& IPStateTexts() {
  static const std::vector<std::string> texts = textsOf(kIPStates);
  return texts;
}

const std::vector<std::string>& ActiveIPStateTexts() {
  static const std::vector<std::string> texts = textsOf(kActiveIPStates);
  return texts;
}

const std::vector<std::string>& CompletedIPStateTexts() {
  static const std::vector<std::string> texts = textsOf(kCompletedIPStates);
  return texts;
}

}  // namespace platform
