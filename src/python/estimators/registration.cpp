// The declarations the classes record at registration.
#include "python/estimators/registration.hpp"

namespace zorv_py::estimators::common {

namespace {
std::vector<Declaration>& declared() {
  static std::vector<Declaration> all;
  return all;
}
}  // namespace
void declare(Declaration d) { declared().push_back(std::move(d)); }
const std::vector<Declaration>& declarations() { return declared(); }

}  // namespace zorv_py::estimators::common
