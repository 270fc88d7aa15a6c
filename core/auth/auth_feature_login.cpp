// Browser sign-in of the sign-in feature.
#include <stdexcept>

#include "core/auth/auth_feature.hpp"

namespace wek::device::stubs::kadrel::features {

std::string AuthFeature::startLoginFlow() { throw std::runtime_error("browser sign-in is not available yet"); }

void AuthFeature::stopCallbackServer() {}

}  // namespace wek::device::stubs::kadrel::features
