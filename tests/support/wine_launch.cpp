// wine_launch.exe PROGRAM [ARGS...]: runs a Windows program under Wine and hands its exit code on
// whole.
//
// Wine passes a Windows exit code to the Unix side as the wine process's exit status, which keeps
// only the low 8 bits (-1 arrives as 255). This launcher runs PROGRAM as a Windows child process
// with the same standard handles and command line, takes the child's 32-bit exit code from
// GetExitCodeProcess and writes it in decimal to the file that KIT_EXIT_CODE_FILE names (a Unix
// or a Windows path), where the end-to-end launcher (e2e.cpp) reads it. Its own exit code is the
// child's, so it also works without that variable.
//
// Built for Windows only, by tools/test-windows.sh; it is a test tool, not part of the kit.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The rest of a command line after its first word, by the rules for a program name: a quoted
// word runs to the next quote, an unquoted one to the first blank.
const wchar_t* after_first_word(const wchar_t* line, std::wstring* word) {
  const wchar_t* start = line;
  if (*line == L'"') {
    ++start;
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    word->assign(start, line);
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    word->assign(start, line);
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// Wine's own conversion of a Unix path to a Windows one; a path that is not a Unix one, or a
// system that is not Wine, keeps the path as it is.
std::wstring windows_path(const std::wstring& path) {
  if (path.empty() || path[0] != L'/') return path;
  using Convert = wchar_t* (*)(const char*);
  const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (convert == nullptr) return path;
  std::string unix_path;
  for (wchar_t c : path) unix_path.push_back(static_cast<char>(c));
  wchar_t* converted = convert(unix_path.c_str());
  if (converted == nullptr) return path;
  std::wstring result = converted;
  ::HeapFree(::GetProcessHeap(), 0, converted);
  return result;
}

void report(DWORD code) {
  wchar_t path[32768];
  const DWORD length = ::GetEnvironmentVariableW(L"KIT_EXIT_CODE_FILE", path, 32768);
  if (length == 0 || length >= 32768) return;
  const HANDLE file = ::CreateFileW(windows_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = std::to_string(static_cast<long>(static_cast<LONG>(code)));
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

int main() {
  std::wstring ignored;
  std::wstring program;
  const wchar_t* args = after_first_word(::GetCommandLineW(), &ignored);
  args = after_first_word(args, &program);
  if (program.empty()) return 127;
  // The child sees the command line it would have had when started by wine directly.
  std::wstring line = L"\"" + windows_path(program) + L"\"";
  if (*args != L'\0') line += L" " + std::wstring(args);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // A wineserver under load now and then refuses a start; a few tries ride that out, and a
  // start that still fails says why on standard error.
  PROCESS_INFORMATION child{};
  for (int attempt = 0;; ++attempt) {
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &child)) {
      break;
    }
    if (attempt == 4) {
      std::fwprintf(stderr, L"wine_launch: cannot start %ls (error %lu)\n", program.c_str(),
                    static_cast<unsigned long>(::GetLastError()));
      return 127;
    }
    ::Sleep(200);
  }
  ::CloseHandle(child.hThread);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  report(code);
  return static_cast<int>(code);
}
