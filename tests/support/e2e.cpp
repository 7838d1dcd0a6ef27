#include "support/e2e.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace e2e {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::string program_path(const std::string& name) {
  if (windows_build()) return (fs::path(env("KIT_EXE_DIR")) / (name + ".exe")).string();
  // Each program is built in the folder of the program it belongs to: sorvane-extract in sorvane.
  return (fs::path(KIT_BUILD_DIR) / name.substr(0, name.find('-')) / name).string();
}

// A Windows exit code is 32 bits wide, but wine hands only its low 8 bits on as its own exit
// status. The runner of the Windows suite (tests/support/wine_launch.cpp) writes the whole code,
// in decimal, to the file that KIT_EXIT_CODE_FILE names; nothing when the runner did not.
std::optional<int> whole_exit_code(const fs::path& path) {
  std::ifstream in(path);
  long long code = 0;
  if (!(in >> code)) return std::nullopt;
  return static_cast<int>(static_cast<std::int32_t>(code));
}

}  // namespace

bool windows_build() {
  return !env("KIT_EXE_DIR").empty();
}
std::string sep() {
  return windows_build() ? "\\" : "/";
}
std::string nl() {
  return windows_build() ? "\r\n" : "\n";
}
int exit_code(int code) {
  return windows_build() ? code : code & 0xFF;
}

RunResult run(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv_strings = split_words(env("KIT_RUNNER"));
  argv_strings.push_back(program_path(name));
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  const fs::path out_path = cwd / ".." / (cwd.filename().string() + ".stdout");
  const fs::path err_path = cwd / ".." / (cwd.filename().string() + ".stderr");
  // Where a runner that knows the whole exit code writes it (see whole_exit_code above).
  const fs::path code_path = cwd / ".." / (cwd.filename().string() + ".exit");
  fs::remove(code_path);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    if (windows_build()) ::setenv("KIT_EXIT_CODE_FILE", code_path.c_str(), 1);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  RunResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  if (const auto code = whole_exit_code(code_path)) result.exit_code = *code;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  fs::remove(code_path);
  return result;
}

ScratchDir::ScratchDir() {
  const std::string base = env("TMPDIR").empty() ? "/tmp" : env("TMPDIR");
  std::string pattern = base + "/kit-e2e-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The programs run with the scratch folder as their current folder; their console output is
  // captured beside it, so the folder holds only what the programs made.
  path_ = fs::path(pattern) / "work";
  fs::create_directory(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_.parent_path(), ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf16le(std::u16string_view units) {
  std::string bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

std::string pattern_bytes(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace e2e
