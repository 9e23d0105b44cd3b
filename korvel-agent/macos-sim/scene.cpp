#include "korvel-agent/macos-sim/scene.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvel::sim {

namespace {

using nlohmann::json;

struct SceneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw SceneError(where.empty() ? what : where + ": " + what);
}

const json* member(const json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const json& obj, const char* key, const std::string& where, std::string fallback = {}) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) fail(where, fmt::format("\"{}\" must be a text", key));
  return v->get<std::string>();
}

bool flag(const json& obj, const char* key, const std::string& where, bool fallback) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) fail(where, fmt::format("\"{}\" must be true or false", key));
  return v->get<bool>();
}

std::int64_t integer(const json& obj, const char* key, const std::string& where, std::int64_t fallback,
                     std::int64_t min, std::int64_t max) {
  const json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_number_integer()) fail(where, fmt::format("\"{}\" must be a whole number", key));
  const std::int64_t n = v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(max)
                             ? max + 1
                             : v->get<std::int64_t>();
  if (n < min || n > max) fail(where, fmt::format("\"{}\" must lie between {} and {}", key, min, max));
  return n;
}

std::int64_t required_integer(const json& obj, const char* key, const std::string& where, std::int64_t min,
                              std::int64_t max) {
  if (!member(obj, key)) fail(where, fmt::format("\"{}\" is missing", key));
  return integer(obj, key, where, 0, min, max);
}

const json& array_member(const json& obj, const char* key, const std::string& where) {
  static const json empty = json::array();
  const json* v = member(obj, key);
  if (!v) return empty;
  if (!v->is_array()) fail(where, fmt::format("\"{}\" must be a list", key));
  return *v;
}

Rgb color(const json& v, const std::string& where) {
  if (!v.is_array() || v.size() != 3) fail(where, "a colour is a list of three numbers 0 to 255");
  Rgb c;
  std::uint8_t* parts[] = {&c.r, &c.g, &c.b};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!v[i].is_number_integer() || v[i].get<std::int64_t>() < 0 || v[i].get<std::int64_t>() > 255) {
      fail(where, "a colour is a list of three numbers 0 to 255");
    }
    *parts[i] = static_cast<std::uint8_t>(v[i].get<std::int64_t>());
  }
  return c;
}

std::vector<std::string> string_list(const json& obj, const char* key, const std::string& where) {
  std::vector<std::string> out;
  for (const auto& v : array_member(obj, key, where)) {
    if (!v.is_string()) fail(where, fmt::format("\"{}\" must be a list of texts", key));
    out.push_back(v.get<std::string>());
  }
  return out;
}

void fill_grid(TextGrid& grid, const std::vector<std::string>& text_lines) {
  for (std::size_t i = 0; i < text_lines.size(); ++i) {
    if (i) grid.newline();
    grid.write(text_lines[i]);
  }
}

constexpr std::int64_t kMaxPid = 99999;
constexpr double kMaxWindowSide = 16384;
constexpr double kMaxWindowPixels = 64.0 * 1024 * 1024;

MacState parse(const json& root) {
  if (!root.is_object()) fail("", "a scene is a JSON object");
  MacState s;

  if (const json* d = member(root, "display")) {
    if (!d->is_object()) fail("display", "must be an object");
    s.display.width = static_cast<std::uint32_t>(integer(*d, "width", "display", 1920, 0, 65535));
    s.display.height = static_cast<std::uint32_t>(integer(*d, "height", "display", 1080, 0, 65535));
  }
  if (const json* p = member(root, "permissions")) {
    if (!p->is_object()) fail("permissions", "must be an object");
    s.permissions.screen_recording = flag(*p, "screen_recording", "permissions", true);
    s.permissions.accessibility = flag(*p, "accessibility", "permissions", true);
    s.permissions.automation = flag(*p, "automation", "permissions", true);
  }
  s.locked = flag(root, "locked", "", false);
  s.login_password = text(root, "login_password", "");
  s.lid_closed = flag(root, "lid_closed", "", false);
  s.clipboard = text(root, "clipboard", "");
  if (const json* f = member(root, "application_support")) {
    if (!f->is_string()) fail("", "\"application_support\" must be a text");
    s.application_support = std::filesystem::path(f->get<std::string>());
  }

  std::set<std::int32_t> pids;
  std::set<std::string> app_names;
  const json& apps = array_member(root, "applications", "");
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const std::string where = fmt::format("applications[{}]", i);
    const json& a = apps[i];
    if (!a.is_object()) fail(where, "must be an object");
    SimApp app;
    app.name = text(a, "name", where);
    if (app.name.empty()) fail(where, "\"name\" is missing");
    app.bundle_id = text(a, "bundle_id", where);
    app.pid = static_cast<std::int32_t>(required_integer(a, "pid", where, 1, kMaxPid));
    app.command = text(a, "command", where, "/Applications/" + app.name + ".app/Contents/MacOS/" + app.name);
    app.background_only = flag(a, "background_only", where, false);
    if (!pids.insert(app.pid).second) fail(where, fmt::format("pid {} is used twice", app.pid));
    if (!app_names.insert(app.name).second) fail(where, fmt::format("application \"{}\" is listed twice", app.name));
    s.apps.push_back(std::move(app));
  }

  const json& procs = array_member(root, "processes", "");
  for (std::size_t i = 0; i < procs.size(); ++i) {
    const std::string where = fmt::format("processes[{}]", i);
    const json& p = procs[i];
    if (!p.is_object()) fail(where, "must be an object");
    SimProcess proc;
    proc.pid = static_cast<std::int32_t>(required_integer(p, "pid", where, 1, kMaxPid));
    proc.ppid = static_cast<std::int32_t>(integer(p, "ppid", where, 1, 0, kMaxPid));
    proc.tty = text(p, "tty", where);
    proc.command = text(p, "command", where);
    if (!pids.insert(proc.pid).second) fail(where, fmt::format("pid {} is used twice", proc.pid));
    s.processes.push_back(std::move(proc));
  }

  std::set<std::uint64_t> ids;
  const json& windows = array_member(root, "windows", "");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::string where = fmt::format("windows[{}]", i);
    const json& w = windows[i];
    if (!w.is_object()) fail(where, "must be an object");
    SimWindow win;
    win.id = static_cast<std::uint64_t>(required_integer(w, "id", where, 1, 0xFFFFFFFFLL));
    if (!ids.insert(win.id).second) fail(where, fmt::format("window id {} is used twice", win.id));
    const std::string owner = text(w, "owner", where);
    const SimApp* app = s.app_by_name(owner);
    if (!app) fail(where, fmt::format("owner \"{}\" is not among the applications", owner));
    win.pid = app->pid;
    if (const json* t = member(w, "title")) {
      if (!t->is_string()) fail(where, "\"title\" must be a text");
      win.title = t->get<std::string>();
    }
    win.has_name = !flag(w, "no_name", where, false);
    const json* b = member(w, "bounds");
    if (!b || !b->is_array() || b->size() != 4) fail(where, "\"bounds\" must be [x, y, width, height]");
    for (const auto& n : *b) {
      if (!n.is_number()) fail(where, "\"bounds\" must be [x, y, width, height]");
    }
    win.x = (*b)[0].get<double>();
    win.y = (*b)[1].get<double>();
    win.width = (*b)[2].get<double>();
    win.height = (*b)[3].get<double>();
    if (!(win.width >= 0 && win.width <= kMaxWindowSide && win.height >= 0 && win.height <= kMaxWindowSide) ||
        win.width * win.height > kMaxWindowPixels) {
      fail(where, "the window is too large for the simulated Mac");
    }
    win.layer = integer(w, "layer", where, 0, -100000, 100000);
    win.minimized = flag(w, "minimized", where, false);
    win.hidden = flag(w, "hidden", where, false);
    if (const json* c = member(w, "colors")) {
      if (!c->is_object()) fail(where, "\"colors\" must be an object");
      if (const json* bg = member(*c, "background")) win.colors.background = color(*bg, where);
      if (const json* fg = member(*c, "foreground")) win.colors.foreground = color(*fg, where);
    }
    const std::uint32_t columns = grid_columns_for(win.pixel_width());
    const std::uint32_t rows = grid_rows_for(win.pixel_height());
    const json& tabs = array_member(w, "tabs", where);
    for (std::size_t t = 0; t < tabs.size(); ++t) {
      const std::string tab_where = fmt::format("{}.tabs[{}]", where, t);
      if (!tabs[t].is_object()) fail(tab_where, "must be an object");
      SimTab tab;
      tab.title = text(tabs[t], "title", tab_where);
      tab.session_name = text(tabs[t], "session", tab_where, tab.title);
      tab.tty = text(tabs[t], "tty", tab_where);
      tab.grid = TextGrid(columns, rows);
      fill_grid(tab.grid, string_list(tabs[t], "lines", tab_where));
      win.tabs.push_back(std::move(tab));
    }
    if (win.tabs.empty()) {
      SimTab tab;
      tab.title = win.title.value_or("");
      tab.session_name = tab.title;
      tab.grid = TextGrid(columns, rows);
      fill_grid(tab.grid, string_list(w, "lines", where));
      win.tabs.push_back(std::move(tab));
    }
    win.active_tab = static_cast<std::size_t>(
        integer(w, "active_tab", where, 0, 0, static_cast<std::int64_t>(win.tabs.size()) - 1));
    s.windows.push_back(std::move(win));
  }

  if (const json* faults = member(root, "faults")) {
    if (!faults->is_object()) fail("faults", "must be an object");
    const json& programs = array_member(*faults, "programs", "faults");
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::string where = fmt::format("faults.programs[{}]", i);
      const json& f = programs[i];
      if (!f.is_object()) fail(where, "must be an object");
      ProgramFault fault;
      fault.program = text(f, "program", where);
      if (fault.program.empty()) fail(where, "\"program\" is missing");
      fault.match = text(f, "match", where);
      const std::string mode = text(f, "mode", where, "exit");
      if (mode == "missing") {
        fault.mode = ProgramFault::Mode::Missing;
      } else if (mode == "exit") {
        fault.mode = ProgramFault::Mode::Exit;
      } else if (mode == "hang") {
        fault.mode = ProgramFault::Mode::Hang;
      } else if (mode == "delay") {
        fault.mode = ProgramFault::Mode::Delay;
      } else {
        fail(where, fmt::format("unknown mode \"{}\"", mode));
      }
      fault.exit_code = static_cast<int>(integer(f, "exit_code", where, 1, 0, 255));
      fault.stderr_text = text(f, "stderr", where);
      fault.delay = std::chrono::milliseconds(integer(f, "delay_ms", where, 0, 0, 3600000));
      if (member(f, "times")) fault.times = static_cast<int>(integer(f, "times", where, 1, 1, 1000000));
      s.program_faults.push_back(std::move(fault));
    }
    const json& images = array_member(*faults, "images", "faults");
    for (std::size_t i = 0; i < images.size(); ++i) {
      const std::string where = fmt::format("faults.images[{}]", i);
      const json& f = images[i];
      if (!f.is_object()) fail(where, "must be an object");
      ImageFault fault;
      fault.window_id = static_cast<std::uint64_t>(required_integer(f, "window", where, 1, 0xFFFFFFFFLL));
      const std::string mode = text(f, "mode", where, "null");
      if (mode == "null") {
        fault.mode = ImageFault::Mode::Null;
      } else if (mode == "empty") {
        fault.mode = ImageFault::Mode::Empty;
      } else if (mode == "context") {
        fault.mode = ImageFault::Mode::Context;
      } else {
        fail(where, fmt::format("unknown mode \"{}\"", mode));
      }
      s.image_faults.push_back(fault);
    }
  }
  return s;
}

}  // namespace

core::Expected<MacState> parse_scene(std::string_view json_text) {
  try {
    return parse(json::parse(json_text));
  } catch (const SceneError& e) {
    return core::unexpected(core::Error(e.what()).context("invalid scene"));
  } catch (const json::exception& e) {
    return core::unexpected(core::Error(e.what()).context("invalid scene"));
  }
}

core::Expected<MacState> load_scene_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::unexpected(core::Error(fmt::format("cannot read scene file {}", path.string())));
  std::ostringstream buf;
  buf << in.rdbuf();
  auto scene = parse_scene(buf.str());
  if (!scene) return core::unexpected(std::move(scene).error().context(fmt::format("scene file {}", path.string())));
  return scene;
}

MacState default_scene() {
  auto scene = parse_scene(default_scene_json());
  if (!scene) throw std::logic_error("the built-in scene does not parse: " + scene.error().to_string());
  return std::move(*scene);
}

core::Expected<MacState> scene_from_environment() {
  const char* path = std::getenv(kSceneEnvVar);
  if (path && *path) return load_scene_file(path);
  return default_scene();
}

}  // namespace korvel::sim
