#pragma once
// The program's command line: "-config <path>" and "-no-open", parsed by the
// usual rules (one or two dashes, "=value" or the next argument, booleans
// alone or with "=true"/"=false", "-h"/"-help" for the usage text).

#include <string>
#include <vector>

namespace ovry::cli {

struct Flags {
  std::string config;
  bool noOpen = false;
};

struct ParseOutcome {
  Flags flags;
  // -1: go on; otherwise the process ends with this status after printing
  // `output` to the standard error stream.
  int exitStatus = -1;
  std::string output;
};

ParseOutcome parseFlags(const std::string& program, const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace ovry::cli
