// Running another program from a test, as another process on the machine
// would: without a shell, so paths and statements need no quoting.
#pragma once

#include <string>
#include <vector>

namespace strova::testsupport {

struct ProgramRun {
  // False when the program could not be started (not installed).
  bool started = false;
  // The wait status (0: exited with 0).
  int Status = -1;
  // Its standard output and standard error, interleaved.
  std::string output;
};

// Runs argv[0], looked up on PATH, with the other arguments and an empty
// standard input, and waits for it.
ProgramRun RunProgram(const std::vector<std::string>& argv);

// Whether the sqlite3 program is installed.
bool HaveSqlite3();

// What the sqlite3 program prints (output and errors) for `sql` on the
// database file at `path`.
std::string Sqlite3Output(const std::string& path, const std::string& sql);

}  // namespace strova::testsupport
