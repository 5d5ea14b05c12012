#include "app/commands/settings_commands.h"

namespace app {

lirra::Result<Settings> settings_arg(const Args& args, const char* key) {
  LIRRA_TRY(const lirra::json* v, args.member(key));
  if (v->is_object()) {
    for (const auto& repeated : args.repeated_keys(key)) {
      for (const char* field : {"gpu", "splitMode", "analytics", "checkUpdates"}) {
        if (repeated == field) return args.invalid(key, "duplicate field `" + repeated + "`");
      }
    }
  }
  auto s = decode_settings(*v);
  if (!s.ok()) return args.invalid(key, s.error().message());
  return *s;
}

}  // namespace app
