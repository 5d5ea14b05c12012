// How long-running work reports progress and learns that it should stop.
#pragma once

#include <cstdint>
#include <functional>

namespace lirra {

// Units done, units in all → whether to go on. Answering false cancels.
using ProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

}  // namespace lirra
