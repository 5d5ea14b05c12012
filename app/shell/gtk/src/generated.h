// What the build generates for the window: the page's asset table and the
// application icon's PNG files.
#pragma once

#include <cstddef>
#include <vector>

#include "app/config/assets.h"
#include "app/config/context.h"

namespace app::generated {
config::AssetTable asset_table();
}  // namespace app::generated

namespace app::gtk::icons {
extern const unsigned char png32[];
extern const size_t png32_size;
extern const unsigned char png128[];
extern const size_t png128_size;
extern const unsigned char png256[];
extern const size_t png256_size;

inline std::vector<config::IconImage> all() {
  return {{32, {png32, png32_size}}, {128, {png128, png128_size}}, {256, {png256, png256_size}}};
}
}  // namespace app::gtk::icons
