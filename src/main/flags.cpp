/*
 * Builds the usage text and turns the argument list into Flags. It stops on the first error, on
 * help or at the end of the flags. Every failure gives status 2 with the message followed by the
 * usage text, and help gives status 0 with the usage text alone.
 */
#include "main/flags.h"

#include <fmt/format.h>

namespace ovry::cli {

std::string usageText(const std::string& program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \tconfig path (default: <exe>/client-config.json)\n"
      "  -no-open\n"
      "    \tdon't open the dashboard window\n",
      program);
}

namespace {

// Any other spelling returns false and leaves out untouched, so the caller can quote the value.
bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseOutcome parseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome out;
  auto fail = [&](const std::string& msg) {
    out.exitStatus = 2;
    out.output = msg + "\n" + usageText(program);
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The first non-flag argument ends the flags; the rest are ignored.
    if (a.size() < 2 || a[0] != '-') break;
    // "-config" and "--config" reach the same name; a lone "-" already stopped at the size check.
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "--config=a=b" gives name "config" and value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.output = usageText(program);
      return out;
    }
    if (name == "no-open") {
      // The boolean never takes the next argument: in "-no-open false", noOpen becomes true and
      // "false" ends the flags.
      if (!hasValue) {
        out.flags.noOpen = true;
      } else if (!parseBool(value, out.flags.noOpen)) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
    } else if (name == "config") {
      if (!hasValue) {
        // Without "=", the next argument is taken whatever it looks like, even one that starts
        // with a dash.
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      // A repeated -config overwrites the earlier one, so the last one wins.
      out.flags.config = value;
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return out;
}

}  // namespace ovry::cli
