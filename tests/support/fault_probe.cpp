// fault_probe STEP...: makes the file calls the fault library (fault_inject.c) acts on, one step
// after another, and reports each result on standard output, one line per call:
//   pwrite FILE SIZE COUNT  COUNT positioned writes of SIZE bytes one after another from offset 0
//                           (the bytes of the Ith write are the digit I % 10): "pwrite N" or
//                           "pwrite -1 ENAME"
//   write FILE SIZE COUNT   the same through write() on a file opened for appending
//   ftruncate FILE SIZE     "ftruncate 0" or "ftruncate -1 ENAME"
//   fallocate FILE SIZE     posix_fallocate from 0: "fallocate 0" or "fallocate ENAME"
//   fsync FILE, fdatasync FILE
//   rename FROM TO, unlink FILE
//   open FILE               opens FILE for reading: "open 0" or "open -1 ENAME"
//   size FILE               "size N", or "size -1 ENAME" when FILE cannot be examined
// Files are opened (created when missing) for each step. The report itself is written with
// write() to standard output, which the fault library never counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void report(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::exit(3);
}

std::string outcome(const char* step, long long result) {
  std::string line = std::string(step) + " " + std::to_string(result);
  if (result < 0) line += std::string(" ") + ::strerrorname_np(errno);
  return line;
}

int open_for_writing(const char* path, int extra) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | extra, 0644);
  if (fd < 0) {
    std::perror(path);
    std::exit(2);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  auto next = [&]() -> const char* {
    if (i >= argc) {
      std::fputs("fault_probe: a step is missing an argument\n", stderr);
      std::exit(2);
    }
    return argv[i++];
  };
  while (i < argc) {
    const std::string step = next();
    if (step == "pwrite" || step == "write") {
      const char* path = next();
      const long size = std::atol(next());
      const long count = std::atol(next());
      const int fd = open_for_writing(path, step == "write" ? O_APPEND : 0);
      for (long n = 1; n <= count; ++n) {
        const std::string bytes(static_cast<std::size_t>(size), static_cast<char>('0' + n % 10));
        const ssize_t done = step == "write"
                                 ? ::write(fd, bytes.data(), bytes.size())
                                 : ::pwrite(fd, bytes.data(), bytes.size(), (n - 1) * size);
        report(outcome(step.c_str(), done));
      }
      ::close(fd);
    } else if (step == "ftruncate") {
      const char* path = next();
      const int fd = open_for_writing(path, 0);
      report(outcome("ftruncate", ::ftruncate(fd, std::atol(next()))));
      ::close(fd);
    } else if (step == "fallocate") {
      const char* path = next();
      const int fd = open_for_writing(path, 0);
      const int err = ::posix_fallocate(fd, 0, std::atol(next()));
      report(err == 0 ? "fallocate 0" : std::string("fallocate ") + ::strerrorname_np(err));
      ::close(fd);
    } else if (step == "fsync" || step == "fdatasync") {
      const int fd = open_for_writing(next(), 0);
      report(outcome(step.c_str(), step == "fsync" ? ::fsync(fd) : ::fdatasync(fd)));
      ::close(fd);
    } else if (step == "rename") {
      const char* from = next();
      report(outcome("rename", ::rename(from, next())));
    } else if (step == "unlink") {
      report(outcome("unlink", ::unlink(next())));
    } else if (step == "open") {
      const int fd = ::open(next(), O_RDONLY);
      report(outcome("open", fd < 0 ? -1 : 0));
      if (fd >= 0) ::close(fd);
    } else if (step == "size") {
      struct stat st;
      report(outcome("size", ::stat(next(), &st) == 0 ? static_cast<long long>(st.st_size) : -1));
    } else {
      std::fprintf(stderr, "fault_probe: unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
