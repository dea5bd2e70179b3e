#pragma once

namespace tavlin {

// Build flavours. This program has one.
enum class Flavor { prod };

} // namespace tavlin
