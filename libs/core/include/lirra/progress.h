// How long-running work reports progress and learns that it should stop.
#pragma once

#include <cstdint>
#include <functional>

namespace lirra {

// Units done, units in all → whether to go on. Answering false cancels.
using ProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

// Asked between units of work that report no progress of their own; answering
// true stops the work.
using StopFn = std::function<bool()>;

}  // namespace lirra
