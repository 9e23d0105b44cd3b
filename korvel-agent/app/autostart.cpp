#include "korvel-agent/app/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/text.hpp"
#include "korvel-agent/base/logging.hpp"

namespace korvel::app::autostart {

namespace fs = std::filesystem;

namespace {

auto autostart_log() { return core::logger("korvel_agent::autostart"); }

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

core::Error os_error(int err, const std::string& what) {
  return core::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")").context(what);
}

core::Expected<void> create_all(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::unexpected(core::Error(ec.message()).context("creating " + folder.string()));
  return {};
}

core::Expected<std::string> current_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::unexpected(core::Error(ec.message()).context("finding the running executable"));
  return path.string();
}

}  // namespace

fs::path plist_path(const std::string& home) {
  return fs::path(home) / "Library" / "LaunchAgents" / (std::string(kLabel) + ".plist");
}

std::string log_file_path(const std::string& home) { return home + "/Library/Logs/tarvo-agent/agent.log"; }

std::string plist_text(const std::string& executable, const std::string& log_file) {
  const std::string log = xml_escape(log_file);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "  <key>Label</key><string>" + std::string(kLabel) + "</string>\n";
  out += "  <key>ProgramArguments</key>\n";
  out += "  <array>\n";
  out += "    <string>" + xml_escape(executable) + "</string>\n";
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "  <key>KeepAlive</key>\n";
  out += "  <dict>\n";
  out += "    <key>SuccessfulExit</key><false/>\n";
  out += "  </dict>\n";
  out += "  <key>ProcessType</key><string>Interactive</string>\n";
  out += "  <key>StandardOutPath</key><string>" + log + "</string>\n";
  out += "  <key>StandardErrorPath</key><string>" + log + "</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !common::is_valid_utf8(home)) return std::nullopt;
  return std::string(home);
}

bool is_enabled() {
  const auto home = home_folder();
  if (!home) return false;
  struct stat st{};
  return ::stat(plist_path(*home).c_str(), &st) == 0;
}

core::Expected<void> enable() {
  auto executable = current_executable();
  if (!executable) return core::unexpected(executable.error());
  const auto home = home_folder();
  if (!home) return core::unexpected(core::Error("HOME not set; cannot resolve autostart path"));
  const fs::path plist = plist_path(*home);
  const std::string log_file = log_file_path(*home);
  if (auto made = create_all(plist.parent_path()); !made) return made;
  if (auto made = create_all(fs::path(log_file).parent_path()); !made) return made;
  std::ofstream out(plist, std::ios::binary | std::ios::trunc);
  if (!out) return core::unexpected(os_error(errno, "writing " + plist.string()));
  out << plist_text(*executable, log_file);
  out.close();
  if (!out) return core::unexpected(os_error(errno, "writing " + plist.string()));
  return {};
}

core::Expected<void> disable() {
  const auto home = home_folder();
  if (!home) return {};
  const fs::path plist = plist_path(*home);
  if (::unlink(plist.c_str()) != 0 && errno != ENOENT) return core::unexpected(os_error(errno, "removing " + plist.string()));
  return {};
}

void toggle() {
  auto result = is_enabled() ? disable() : enable();
  if (!result) {
    autostart_log()->warn("autostart toggle failed: {}", result.error());
    return;
  }
  autostart_log()->info("autostart toggled via macOS tray; now enabled={}", is_enabled());
}

}  // namespace korvel::app::autostart
