// Every `console` block of README.md and docs/*.md, run on a fresh copy of sample/: each line
// "$ patchkit ARGS" is run there in order, and what it prints (standard output, then standard
// error) must be the lines under it, so the documents never drift from the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
const fs::path kSource = KIT_SOURCE_DIR;

struct Command {
  std::string line;  // as written after "$ "
  std::string expected;
};

struct Example {
  std::string name;   // FILE_LINE, for the test's name
  std::string where;  // FILE:LINE, for messages
  std::vector<Command> commands;
  std::string problem;  // what is wrong with the block itself
};

std::vector<Example> examples_of(const fs::path& file) {
  std::vector<Example> examples;
  std::ifstream in(file);
  std::string line;
  int number = 0;
  Example* open = nullptr;
  const std::string doc = fs::relative(file, kSource).generic_string();
  while (std::getline(in, line)) {
    ++number;
    if (open == nullptr) {
      if (line == "```console") {
        std::string name = doc + "_" + std::to_string(number);
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
        examples.push_back({name, doc + ":" + std::to_string(number), {}, {}});
        open = &examples.back();
      }
      continue;
    }
    if (line == "```") {
      if (open->commands.empty()) open->problem = "a console block without a command";
      open = nullptr;
    } else if (line.starts_with("$ ")) {
      open->commands.push_back({line.substr(2), {}});
      if (!line.starts_with("$ patchkit "))
        open->problem = "a command other than patchkit: " + line;
    } else if (open->commands.empty()) {
      open->problem = "output before the first command: " + line;
    } else {
      open->commands.back().expected += line + "\n";
    }
  }
  if (open != nullptr) open->problem = "a console block that does not end";
  return examples;
}

std::vector<Example> all_examples() {
  std::vector<fs::path> files = {kSource / "README.md"};
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<Example> all;
  for (const auto& file : files) {
    for (auto& example : examples_of(file)) all.push_back(std::move(example));
  }
  return all;
}

// The words of a command line: separated by spaces, a word in double quotes kept whole.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// GoogleTest names a case by its place in the document.
void PrintTo(const Example& example, std::ostream* out) {
  *out << example.where;
}

class DocExample : public testing::TestWithParam<Example> {};

TEST_P(DocExample, PrintsWhatTheDocumentShows) {
  const Example& example = GetParam();
  ASSERT_TRUE(example.problem.empty()) << example.where << ": " << example.problem;
  // The documents show the native build's paths and line ends.
  if (e2e::windows_build()) GTEST_SKIP() << "the documents show the POSIX build's output";
  e2e::ScratchDir dir;
  fs::copy(kSource / "sample", dir.path(), fs::copy_options::recursive);
  for (const Command& command : example.commands) {
    std::vector<std::string> args = words_of(command.line);
    args.erase(args.begin());  // "patchkit"
    const auto result = e2e::run("patchkit", args, dir.path());
    // The time a run took (install's and uninstall's summaries) is whatever the machine gives.
    const auto timeless = [](const std::string& text) {
      static const std::regex kSeconds(" in [0-9]+\\.[0-9]+ s");
      return std::regex_replace(text, kSeconds, " in T s");
    };
    EXPECT_EQ(timeless(result.out + result.err), timeless(command.expected))
        << example.where << ": $ " << command.line << " (exit code " << result.exit_code << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, DocExample, testing::ValuesIn(all_examples()),
                         [](const testing::TestParamInfo<Example>& example) {
                           return example.param.name;
                         });

}  // namespace
