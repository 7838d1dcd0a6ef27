// What the end-to-end tests of brimfold and brimfold-extract check a finished run against.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/e2e.h"

namespace brimfold_test {

using e2e::exit_code;
using e2e::tree;

// brimfold's banner, printed on every start.
inline std::string banner() {
  return "Inserter of DATA" + e2e::nl() + "  Usage - Brimfold <File> " + e2e::nl();
}

// brimfold's line for an accepted font data file: the format's own "\r\n", whose line feed the
// console writes as the platform's line end.
inline std::string inserted(const std::string& path) {
  return path + " - Inserted\r" + e2e::nl();
}

// Message boxes reach standard error on POSIX as "CAPTION: TEXT" lines.
inline void expect_messages(const e2e::RunResult& r, const std::string& lines) {
  if (!e2e::windows_build()) {
    EXPECT_EQ(r.err, lines);
  }
}

using e2e::tree;

}  // namespace brimfold_test
