// Starting Debian's Python (/usr/bin/python3) in a forked child the same way
// whatever the caller's environment holds. Given a bare "python3" as argv[0],
// Python looks itself up on PATH and takes its library path from what it
// finds there: a version manager's shim or a virtual environment first on
// PATH hands it another Python's packages. PYTHONHOME and PYTHONPATH, set for
// another Python, do the same. The interpreter gets its own path as argv[0],
// and neither variable.
//
//   PythonCommand cmd({script, "--port-file", path});   // before the fork
//   if (::fork() == 0) cmd.exec();
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tessellane::test {

inline constexpr const char* kPython = "/usr/bin/python3";

class PythonCommand {
 public:
  // `args` after the interpreter; `env` ("NAME=value") added to or replacing
  // the caller's environment.
  explicit PythonCommand(std::vector<std::string> args, std::vector<std::string> env = {})
      : args_(std::move(args)), env_(std::move(env)) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    const std::size_t own = env_.size();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = name_of(entry);
      if (name == "PYTHONHOME" || name == "PYTHONPATH") continue;
      bool replaced = false;
      for (std::size_t i = 0; i < own && !replaced; ++i) replaced = name_of(env_[i]) == name;
      if (!replaced) env_.emplace_back(entry);
    }
    argv_.push_back(const_cast<char*>(kPython));
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  // In the forked child: becomes the interpreter (only execve runs between
  // the fork and it); exits 127 if it cannot.
  [[noreturn]] void exec() const {
    ::execve(kPython, argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace tessellane::test
