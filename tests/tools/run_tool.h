/*
 * Runs the tool binary through the shell and captures what it prints. run_tool writes the given
 * input to a file in a per-process temporary directory. It then has the shell redirect the tool's
 * standard input, output and error to files there, reads both output files back into a ToolResult
 * and deletes the directory. ToolResult keeps the exit code and both texts, and lines() splits the
 * captured output.
 */
#pragma once
// Runs tavrix-dev as a user would, with files for its standard streams.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrix_test {

struct ToolResult {
  // Stays -1 when the child did not exit normally, for example when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;

  // getline splits on '\n' only, so a final newline adds no empty entry: "a\nb\n" gives {"a",
  // "b"}.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `tavrix-dev ARGS` (already shell-quoted) with `input` on standard input.
inline ToolResult run_tool(const std::string& args, const std::string& input = "") {
  // The directory is named by process id, so parallel test processes don't share files, while
  // calls in one process reuse it one after another.
  const auto dir = std::filesystem::temp_directory_path() / ("tavrix-tool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  write_text(dir / "in", input);
  // The binary and the three paths are single-quoted here, but args is inserted as is, so the
  // caller must quote it.
  const std::string cmd = std::string("'") + TAVRIX_DEV_BINARY + "' " + args + " < '" + (dir / "in").string() +
                          "' > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
  const int raw = std::system(cmd.c_str());
  ToolResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_text(dir / "out");
  r.err = read_text(dir / "err");
  // Removes the files, so the next call starts from a fresh directory.
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace tavrix_test
