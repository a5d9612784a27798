// Desktop entries and the D-Bus service file of the program.
#include "deep_link/desktop_entry.hpp"

#include <cstring>

namespace tessellane::deep_link {
namespace {

// The key-file escapes: a backslash doubled, the characters that would end
// or trim the line written as their escapes.
void append_key_file_char(std::string& out, char c) {
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
  }
}

// The shell-style quoting both Exec readers apply, then the key-file
// escapes over the result.
std::string exec_argument(std::string_view argument, bool field_codes) {
  bool quote = argument.empty();
  for (char c : argument) {
    if (std::strchr(" \t\n\r\"'\\><~|&;$*?#()`", c) != nullptr) quote = true;
  }
  std::string exec;  // the argument as the Exec reader must see it
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
    if (field_codes && c == '%') exec += '%';
  }
  if (quote) exec = '"' + exec + '"';
  return key_file_string(exec);
}

std::string mime_types(const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return mime;
}

}  // namespace

std::string key_file_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) append_key_file_char(out, c);
  // A leading blank would be trimmed by the reader.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string desktop_exec_argument(std::string_view argument) { return exec_argument(argument, true); }

std::string service_exec_argument(std::string_view argument) { return exec_argument(argument, false); }

std::string handler_entry_text(const ProgramEntry& entry) {
  // The same entry as the installed one, naming this program by its path;
  // it takes the installed one's place for this user.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" +
         key_file_string(entry.name) +
         "\n"
         "GenericName=File Transfer\n"
         "Comment=Upload and download the files of your Tessellane rooms\n"
         "Exec=" +
         desktop_exec_argument(entry.executable.string()) +
         " %u\n"
         "TryExec=" +
         key_file_string(entry.executable.string()) +
         "\n"
         "Icon=" +
         key_file_string(entry.app_id) +
         "\n"
         "Terminal=false\n"
         "Categories=Network;FileTransfer;\n"
         "Keywords=upload;download;transfer;rooms;\n"
         "StartupNotify=true\n"
         "StartupWMClass=" +
         key_file_string(entry.app_id) +
         "\n"
         "MimeType=" +
         mime_types(entry.schemes) +
         "\n"
         "DBusActivatable=true\n";
}

std::string service_file_text(const ProgramEntry& entry) {
  return "[D-BUS Service]\n"
         "Name=" +
         entry.app_id +
         "\n"
         "Exec=" +
         service_exec_argument(entry.executable.string()) + " --gapplication-service\n";
}

std::string autostart_entry_text(const std::filesystem::path& executable, std::string_view name) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         key_file_string(name) +
         "\n"
         "Exec=" +
         desktop_exec_argument(executable.string()) +
         "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tessellane::deep_link
