#pragma once

#include <memory>
#include <string>

#include "korvel-agent/net/tls_trust.hpp"
#include "testing/ca/test_authority.hpp"

namespace korvel::testing {

// The run's test authority, with the agent's trust store of it.
class TestCa : public TestAuthority {
 public:
  explicit TestCa(const std::string& name = "Korvel Test CA") : TestAuthority(name) {}

  // A trust store holding this authority.
  std::shared_ptr<const core::TrustStore> trust() const;
};

}  // namespace korvel::testing
