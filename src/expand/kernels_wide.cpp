#include "expand/kernels.h"

namespace orvantis {

std::span<const ExpandKernel> wide_kernels() { return {}; }

} // namespace orvantis
