#include "support/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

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

}  // namespace

std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  if (windows_build()) return (fs::path(env("KIT_EXE_DIR")) / (name + ".exe")).string();
  // Each program is built in the folder of the program it belongs to: sorvane-extract in sorvane.
  return (fs::path(KIT_BUILD_DIR) / name.substr(0, name.find('-')) / name).string();
}

namespace {

// A Windows exit code is 32 bits wide, but wine hands only its low 8 bits on as its own exit
// status. The runner of the Windows suite (tests/support/wine_launch.cpp) writes the whole code,
// in decimal, to the file that KIT_EXIT_CODE_FILE names; nothing when the runner did not.
std::optional<int> whole_exit_code(const fs::path& path) {
  std::ifstream in(path);
  long long code = 0;
  if (!(in >> code)) return std::nullopt;
  return static_cast<int>(static_cast<std::int32_t>(code));
}

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// This process's environment with `overrides` put in place of (or beside) its variables.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& item) { return item.first == name; });
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

// LD_PRELOAD for a run with the fault library. In a build with a dynamically linked
// AddressSanitizer runtime (GCC), that runtime must come first in the process's library list or
// it refuses to start, so it is preloaded before the fault library; the fault library's calls
// then sit between the sanitizer's interceptors and the C library.
std::string fault_preload() {
  std::string preload;
#ifdef KIT_ASAN_RUNTIME
  preload = std::string(KIT_ASAN_RUNTIME) + ":";
#endif
#ifdef KIT_FAULT_LIBRARY
  preload += KIT_FAULT_LIBRARY;
#endif
  if (!env("LD_PRELOAD").empty()) preload += ":" + env("LD_PRELOAD");
  return preload;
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

bool fault_injection_available() {
#ifdef KIT_FAULT_LIBRARY
  return !windows_build() && fs::exists(KIT_FAULT_LIBRARY);
#else
  return false;
#endif
}

RunOptions with_faults(std::vector<std::pair<std::string, std::string>> controls) {
  RunOptions options;
  options.env = std::move(controls);
  options.fault = true;
  return options;
}

RunResult run(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd) {
  return run(name, args, cwd, RunOptions{});
}

namespace {

RunResult run_once(const std::string& name, const std::vector<std::string>& args,
                   const fs::path& cwd, const RunOptions& options, bool& reported);

}  // namespace

// The Windows build runs through wine and the launcher, which writes the program's exit code
// once the program has ended. A run with no code written and nothing printed never reached the
// program: wine itself could not start it (a busy wineserver does that now and then). Such a run
// is tried again; one that still does not start fails the test with what wine said.
RunResult run(const std::string& name, const std::vector<std::string>& args, const fs::path& cwd,
              const RunOptions& options) {
  constexpr int kStarts = 4;
  for (int attempt = 1;; ++attempt) {
    bool reported = true;
    RunResult result = run_once(name, args, cwd, options, reported);
    const bool never_started = windows_build() && !options.host && !reported &&
                               result.signal == 0 && !result.timed_out && result.out.empty();
    if (!never_started) return result;
    if (attempt == kStarts) {
      ADD_FAILURE() << name << " did not start under " << env("KIT_RUNNER") << " in " << kStarts
                    << " tries (exit status " << result.exit_code << "): " << result.err;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

namespace {

RunResult run_once(const std::string& name, const std::vector<std::string>& args,
                   const fs::path& cwd, const RunOptions& options, bool& reported) {
  if (options.fault && !fault_injection_available()) {
    throw std::logic_error(std::string("e2e::run with fault: ") + kNoFaultInjection);
  }
  std::vector<std::string> argv_strings;
  if (!options.host) argv_strings = split_words(env("KIT_RUNNER"));
  argv_strings.push_back(program_path(name));
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  const fs::path out_path = cwd / ".." / (cwd.filename().string() + ".stdout");
  const fs::path err_path = cwd / ".." / (cwd.filename().string() + ".stderr");
  // Where a runner that knows the whole exit code writes it (see whole_exit_code above).
  const fs::path code_path = cwd / ".." / (cwd.filename().string() + ".exit");
  fs::remove(code_path);

  // Everything the child needs is made before fork, so the child only calls what is safe there.
  auto overrides = options.env;
  if (windows_build() && !options.host) {
    overrides.emplace_back("KIT_EXIT_CODE_FILE", code_path.string());
  }
  if (options.fault) overrides.emplace_back("LD_PRELOAD", fault_preload());
  std::vector<std::string> env_strings = environment_with(overrides);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(system_error("fork"));
  if (pid == 0) {
    // A group of its own, so a run that overstays goes with everything it started (wine).
    ::setpgid(0, 0);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists whoever runs first

  RunResult result;
  int status = 0;
  std::chrono::seconds timeout = options.timeout;
  if (timeout.count() <= 0) {
    const std::string text = env("KIT_E2E_TIMEOUT");
    timeout = std::chrono::seconds(text.empty() ? 60 : std::stol(text));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) throw std::runtime_error(system_error("waitpid for " + name));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.timed_out = true;
      ADD_FAILURE() << name << " was still running after " << timeout.count()
                    << " s and was killed";
      break;
    }
    std::this_thread::sleep_for(pause);
    // At most 2 ms late: the power-cut table runs thousands of short programs.
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  const auto code = whole_exit_code(code_path);
  reported = code.has_value();
  if (code) result.exit_code = *code;
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  fs::remove(code_path);
  return result;
}

}  // namespace

SmallDisk::SmallDisk(const fs::path& folder, std::uint64_t size) : path_(folder) {
  std::error_code ignored;
  fs::create_directories(path_, ignored);
  if (::geteuid() != 0) {
    reason_ = "mounting a small disk (tmpfs) needs root with the mount capability";
    return;
  }
  const std::string data = "size=" + std::to_string(size) + ",mode=0777";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    reason_ = system_error("cannot mount a tmpfs on " + path_.string());
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (!mounted_) return;
  if (::umount2(path_.c_str(), 0) != 0) ::umount2(path_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs st;
  if (::statvfs(path_.c_str(), &st) != 0) throw std::runtime_error(system_error("statvfs"));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::fill(std::uint64_t bytes_left) {
  if (!mounted_) throw std::logic_error("SmallDisk::fill on a disk that is not mounted");
  const fs::path filler = path_ / ".filler";
  fs::remove(filler);
  const std::uint64_t free = free_bytes();
  if (free <= bytes_left) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t take = (free - bytes_left + page - 1) / page * page;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(system_error("cannot create " + filler.string()));
  const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(take));
  ::close(fd);
  if (err != 0) {
    throw std::runtime_error("cannot fill " + path_.string() + ": " + std::strerror(err));
  }
}

}  // namespace e2e
