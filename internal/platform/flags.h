// Command lines of the programs: text options read from a table, in the usual
// flag syntax, with a usage text listing them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One text option: "-<Name> value". Parsing writes the default, then the
// value given, into *Value.
struct FlagOption {
  std::string_view Name;     // without the leading "-"
  std::string_view Default;  // shown in the usage unless empty
  std::string_view Usage;    // one line of help
  std::string* Value;
};

enum class FlagOutcome {
  Run,   // options read; go on
  Help,  // help was asked for: print the usage, exit 0
  Bad,   // malformed: print the message and the usage, exit 2
};

// Reads the options from args (without the program name): "-name x",
// "--name x", "-name=x", "--name=x"; a later one overrides an earlier one.
// "-h", "-help" and their "--" forms ask for help unless the table defines
// them. The first argument that is not an option ("-" counts as one that is
// not), or "--", ends the options; the rest are not used. For Bad, `message`
// tells what was wrong ("flag provided but not defined: -x", "flag needs an
// argument: -config", "bad flag syntax: ---x").
FlagOutcome ParseFlags(std::span<const FlagOption> options, const std::vector<std::string>& args,
                       std::string& message);

// "Usage of <program>:\n" and then, by name in byte order, for each option
// "  -<name> string\n    \t<usage> (default \"<default>\")\n" (the default
// part only when it is not empty).
std::string FlagUsage(std::string_view program, std::span<const FlagOption> options);

}  // namespace platform
