#include "testing/test_ca.hpp"

#include <stdexcept>

namespace korvel::testing {

std::shared_ptr<const core::TrustStore> TestCa::trust() const {
  auto store = core::TrustStore::from_pem(ca_pem());
  if (!store) throw std::runtime_error("test CA: trust store");
  return *store;
}

}  // namespace korvel::testing
