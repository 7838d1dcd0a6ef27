#include "patchkit/front.h"

#include <cstdio>

#include "common/platform.h"
#include "patchkit/commands.h"

namespace patchkit {

CLI::App* add_group(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* group = app.add_subcommand(name, description);
  group->require_subcommand(1);
  return group;
}

std::string summary_line(std::initializer_list<std::pair<std::uint64_t, std::string_view>> counts) {
  std::string line;
  for (const auto& [count, word] : counts) {
    if (!line.empty()) line += ", ";
    line += std::to_string(count);
    line += ' ';
    line += word;
  }
  return line;
}

int finished(bool any_warning) {
  return any_warning ? kWarnings : kClean;
}

std::string kept_line(const std::string& path) {
  return path + " differs from what would be written: kept; --force replaces it";
}

std::string message_line(std::string_view text, std::string_view caption) {
  if (caption.empty() || caption == "Error") return std::string(text);
  std::string line(caption);
  line += ": ";
  line += text;
  return line;
}

void print_line(const std::string& line) {
  kit::console_print("%s\n", line.c_str());
}

int fail(std::string_view subcommand, const std::string& text) {
  // Only orders the lines already printed before this one; a failed flush changes nothing here.
  static_cast<void>(std::fflush(stdout));
  std::string line = "patchkit ";
  line += subcommand;
  line += ": ";
  line += text;
  line += '\n';
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
  static_cast<void>(std::fflush(stderr));
  return kFailed;
}

}  // namespace patchkit
