/*
 * Reads command line options through a table whose entries point at the caller's strings, and
 * prints that same table as help. ParseFlags writes the defaults first and then each value as it
 * is read, so on Help or Bad the options before that point have already been stored.
 */
#include "internal/platform/flags.h"

#include <algorithm>

#include "internal/platform/quote.h"

namespace platform {

FlagOutcome ParseFlags(std::span<const FlagOption> options, const std::vector<std::string>& args,
                       std::string& message) {
  for (const FlagOption& o : options) *o.Value = std::string(o.Default);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string name = arg.substr(minuses);
    // After one or two minuses are cut, "---x" leaves "-x" and "--=x" leaves "=x"; both are
    // refused.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message = "bad flag syntax: " + arg;
      return FlagOutcome::Bad;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-a=b=c" gives "b=c". "-a=" gives an empty value and does not
    // take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto option = std::find_if(options.begin(), options.end(), [&](const FlagOption& o) { return o.Name == name; });
    if (option == options.end()) {
      // Reached only when the table has no such name, so a program can define its own "h".
      if (name == "h" || name == "help") return FlagOutcome::Help;
      message = "flag provided but not defined: -" + name;
      return FlagOutcome::Bad;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        message = "flag needs an argument: -" + name;
        return FlagOutcome::Bad;
      }
      // Taken as it stands, even when it begins with '-'.
      value = args[++i];
    }
    *option->Value = std::move(value);
  }
  return FlagOutcome::Run;
}

std::string FlagUsage(std::string_view program, std::span<const FlagOption> options) {
  std::vector<const FlagOption*> sorted;
  for (const FlagOption& o : options) sorted.push_back(&o);
  // Sorts pointers, which leaves the caller's table in its own order.
  std::sort(sorted.begin(), sorted.end(), [](const FlagOption* a, const FlagOption* b) { return a->Name < b->Name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagOption* o : sorted) {
    out += "  -" + std::string(o->Name) + " string";
    out += "\n    \t";
    out += o->Usage;
    if (!o->Default.empty()) out += " (default " + Quote(o->Default) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace platform
