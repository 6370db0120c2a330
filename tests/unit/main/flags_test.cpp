/*
 * Checks parseFlags. Flags take one or two dashes and a value as the next argument or after =, and
 * booleans accept an optional =true or =false. Parsing stops at the first non-flag or at --.
 * exitStatus -1 means carry on; help ends with 0 and errors with 2, each with usage output.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace ovry::cli {
namespace {

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool noOpen;
  } cases[] = {
      {{}, "", false},
      {{"-config", "a.json"}, "a.json", false},
      {{"--config", "a.json"}, "a.json", false},
      {{"-config=b.json"}, "b.json", false},
      {{"--config=b.json", "-no-open"}, "b.json", true},
      {{"-no-open=false"}, "", false},
      {{"--no-open=true", "-config", "-x"}, "-x", true},
      {{"-no-open", "extra", "-unknown"}, "", true},  // flags end at the first non-flag
      {{"--", "-unknown"}, "", false},
      {{"-config="}, "", false},
  };
  for (const auto& c : cases) {
    // A value-taking flag swallows the next argument even when it starts with a dash, as -config
    // -x shows.
    auto r = parseFlags("prog", c.args);
    EXPECT_EQ(r.exitStatus, -1) << r.output;
    EXPECT_EQ(r.flags.config, c.config);
    EXPECT_EQ(r.flags.noOpen, c.noOpen);
  }
}

TEST(Flags, UsageAndErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of prog:"},
      {{"--help"}, 0, "Usage of prog:"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
      {{"-no-open=maybe"}, 2, "invalid boolean value \"maybe\" for -no-open: parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseFlags("prog", c.args);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.firstLine);
    // The usage text with the -no-open entry appears in every output, errors included.
    EXPECT_NE(r.output.find("  -no-open\n    \tdon't open the dashboard window\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovry::cli
