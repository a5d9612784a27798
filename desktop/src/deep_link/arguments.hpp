// The program's own copy of its command line, taken before anything else
// reads it, with the original bytes overwritten.
//
// A "tessellane:" link carries secrets (a launch token, a share token), and
// the command line of a process is readable by every user of the computer
// through /proc/PID/cmdline for as long as the process lives. The program
// therefore copies its arguments at once and overwrites the originals: the
// first instance for its whole life, a later start while it forwards its
// arguments to the running one. Everything after the program name is
// overwritten, since the program takes no options of its own and whatever
// follows its name is a link or is handed on to the running instance.
//
//   int main(int argc, char** argv) {
//     auto args = deep_link::ProgramArguments::take(argc, argv);
//     gtk_init(&args.argc(), &args.argv());    // GTK may remove its options
//     run(args.argc(), args.argv());
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessellane::deep_link {

class ProgramArguments {
 public:
  // Copies argv[0..argc) and then overwrites the bytes of every argument
  // after the program name in the original block with zeros.
  static ProgramArguments take(int argc, char** argv);

  ProgramArguments(ProgramArguments&& other) noexcept;
  ProgramArguments& operator=(ProgramArguments&& other) noexcept;
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;
  ~ProgramArguments() = default;

  // A NUL-terminated argument vector over the copies, for the toolkit and
  // the application; either may rearrange it.
  int& argc() { return argc_; }
  char**& argv() { return argv_; }

  // The arguments as they were given, program name first.
  const std::vector<std::string>& values() const { return values_; }

 private:
  ProgramArguments() = default;
  void point_at_values();

  std::vector<std::string> values_;
  std::vector<char*> pointers_;
  int argc_ = 0;
  char** argv_ = nullptr;
};

// True when `argument` holds a "tessellane:" link anywhere (ASCII letter
// case ignored, tabs and line breaks skipped as the URL parser skips them).
bool carries_link(std::string_view argument);

// The arguments without those that carry a link (the program name stays):
// what a restart of the program passes on.
std::vector<std::string> without_links(const std::vector<std::string>& arguments);

}  // namespace tessellane::deep_link
