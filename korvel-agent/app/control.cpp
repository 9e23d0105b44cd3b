#include "korvel-agent/app/control.hpp"

namespace korvel::app {

std::string describe(const AgentControlMessage& message) {
  struct Names {
    std::string operator()(const control::Start&) const { return "Start"; }
    std::string operator()(const control::Stop&) const { return "Stop"; }
    std::string operator()(const control::Quit&) const { return "Quit"; }
    std::string operator()(const control::SetOfficialNat& m) const {
      return std::string("SetOfficialNat(") + (m.enabled ? "true" : "false") + ")";
    }
    std::string operator()(const control::OpenSettings&) const { return "OpenSettings"; }
  };
  return std::visit(Names{}, message);
}

}  // namespace korvel::app
