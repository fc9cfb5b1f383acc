/*
 * Runs the command-line parser on short word lists and compares its status, its output and the
 * arguments it kept. The helper parse() puts the program name in front, catches both output
 * streams in memory and returns everything together. An empty status means that the program should
 * carry on, 0 that help or the version was printed, and 2 that the command line was wrong.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace pellum::cli {
namespace {

// The second field of an option marks it as taking a value and supplies the noun for the message
// "--file needs a path". The %s in extraOperand receives the first operand beyond the maximum.
const Program kProgram{.name = "prog",
                       .usage = "[--flag] [--file PATH] A [B]",
                       .help = "Does A, then B.",
                       .options = {{"--flag"}, {"--file", "path"}},
                       .minOperands = 1,
                       .maxOperands = 2,
                       .missingOperand = "no A given",
                       .extraOperand = "too many: %s"};
// This repeats the name and usage text of kProgram and must be changed along with them.
constexpr const char* kUsage = "usage: prog [--flag] [--file PATH] A [B]\n";

// What one command line made the parser print and answer.
struct Parsed {
  std::optional<int> status;
  std::string out, err;
  Arguments arguments;
};

// Takes over a buffer that open_memstream allocated: the text is copied out and the buffer freed,
// so it must not be used afterwards.
std::string text(char* buffer, size_t size) {
  std::string s(buffer, size);
  std::free(buffer);
  return s;
}

Parsed parse(std::vector<std::string> words) {
  std::vector<char*> argv{const_cast<char*>("prog")};
  // The pointers refer to this function's own copy of the words, which outlives the call to the
  // parser.
  for (auto& word : words) argv.push_back(word.data());
  char* out = nullptr;
  char* err = nullptr;
  size_t outSize = 0, errSize = 0;
  std::FILE* outFile = open_memstream(&out, &outSize);
  std::FILE* errFile = open_memstream(&err, &errSize);
  Parsed parsed;
  parsed.status = parseArguments(kProgram, static_cast<int>(argv.size()), argv.data(),
                                 &parsed.arguments, outFile, errFile);
  // The buffers and sizes of a memory stream are only settled by a flush or close, so both streams
  // are closed before the text is read.
  std::fclose(outFile);
  std::fclose(errFile);
  parsed.out = text(out, outSize);
  parsed.err = text(err, errSize);
  return parsed;
}

TEST(CommandLineTest, WordsAreTakenInOrderAndTheFirstAnswerWins) {
  struct Case {
    std::vector<std::string> words;
    std::optional<int> status;
    std::string out, err;
  };
  const std::string help = std::string(kUsage) + "Does A, then B.\n";
  // Words are judged from left to right, so "--help" before "--bogus" gives 0 and the reverse
  // gives 2. With "a b c --help" the third operand fails before help is reached. A missing operand
  // is noticed only after the last word.
  const Case cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h", "--bogus"}, 0, help, ""},
      {{"a", "--help"}, 0, help, ""},
      {{"--bogus", "--help"}, 2, "", "prog: unknown option --bogus\n" + std::string(kUsage)},
      {{"--flag=1", "a"}, 2, "", "prog: unknown option --flag=1\n" + std::string(kUsage)},
      {{"-x"}, 2, "", "prog: unknown option -x\n" + std::string(kUsage)},
      {{"a", "--file"}, 2, "", "prog: --file needs a path\n" + std::string(kUsage)},
      {{"a", "b", "c", "--help"}, 2, "", "prog: too many: c\n" + std::string(kUsage)},
      {{}, 2, "", "prog: no A given\n" + std::string(kUsage)},
      {{"--flag"}, 2, "", "prog: no A given\n" + std::string(kUsage)},
      {{"a"}, std::nullopt, "", ""},
      // After "--" every word is an operand; "-" is one anyway.
      {{"--", "-x", "--help"}, std::nullopt, "", ""},
      {{"-", "--"}, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += " " + w;
    Parsed parsed = parse(c.words);
    EXPECT_EQ(parsed.status, c.status) << words;
    EXPECT_EQ(parsed.out, c.out) << words;
    EXPECT_EQ(parsed.err, c.err) << words;
  }
}

TEST(CommandLineTest, VersionNamesTheProgram) {
  Parsed parsed = parse({"--version", "--bogus"});
  EXPECT_EQ(parsed.status, 0);
  // Finding the name at position 0 means that the output starts with it. The number itself is not
  // fixed here; any digit will do.
  EXPECT_EQ(parsed.out.rfind("prog ", 0), 0u) << parsed.out;
  EXPECT_NE(parsed.out.find_first_of("0123456789"), std::string::npos) << parsed.out;
  EXPECT_EQ(parsed.err, "");
}

TEST(CommandLineTest, OptionsAndOperandsAreKept) {
  // A value is the next word whatever it looks like; the last one given counts.
  Parsed parsed = parse({"--file", "--flag", "a", "--file", "x", "--", "--flag"});
  ASSERT_EQ(parsed.status, std::nullopt) << parsed.err;
  // Neither "--flag" counts as the option: the first was taken as the value of "--file" and the
  // second follows "--".
  EXPECT_FALSE(parsed.arguments.has("--flag"));
  EXPECT_EQ(parsed.arguments.value("--file"), "x");
  EXPECT_EQ(parsed.arguments.operands(), (std::vector<std::string>{"a", "--flag"}));

  parsed = parse({"-", "--flag"});
  ASSERT_EQ(parsed.status, std::nullopt) << parsed.err;
  EXPECT_TRUE(parsed.arguments.has("--flag"));
  // A flag that was given reads as an empty value, while an option that was not given has no value
  // at all.
  EXPECT_EQ(parsed.arguments.value("--flag"), "");
  EXPECT_EQ(parsed.arguments.value("--file"), std::nullopt);
  EXPECT_EQ(parsed.arguments.operands(), std::vector<std::string>{"-"});
}

}  // namespace
}  // namespace pellum::cli
