// What differs between the systems in the platform tests both builds run (platform_test.cpp):
// the reasons the system gives where POSIX and Windows name a failure differently, and symbolic
// links, which only some systems let a test make.
#pragma once

#include <filesystem>
#include <system_error>

namespace sys {

#ifdef _WIN32
// A folder opened as a file: ERROR_ACCESS_DENIED.
inline const std::error_condition kOpenedAFolder = std::errc::permission_denied;
// A write through a file opened for reading only: ERROR_ACCESS_DENIED.
inline const std::error_condition kNotOpenForWriting = std::errc::permission_denied;
// A view of an empty file: ERROR_FILE_INVALID.
inline const std::error_condition kEmptyFileView{1006, std::system_category()};
#else
inline const std::error_condition kOpenedAFolder = std::errc::is_a_directory;
inline const std::error_condition kNotOpenForWriting = std::errc::bad_file_descriptor;
inline const std::error_condition kEmptyFileView = std::errc::invalid_argument;
#endif

// Makes a symbolic link at `link` to `target` (a folder link when `target` is a folder) and says
// whether there is one now. Where the system cannot make one (Wine claims to and makes none) the
// tests that need links skip, saying kNoLinks.
bool make_link(const std::filesystem::path& target, const std::filesystem::path& link);
inline constexpr const char* kNoLinks = "this system makes no symbolic links for the tests";

}  // namespace sys
