// Every JSON reader of outside text: the generic readers, the settings file,
// the update answer, the telemetry queue's events and the crash file, and the
// number protection used when the outside client's config is rewritten.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/services/settings.h"
#include "app/services/updates.h"
#include "exact_numbers.h"
#include "lirra/json.h"
#include "telemetry/crash.h"
#include "telemetry/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool shallow = lirra::check_nesting(text).ok();
  auto strict = lirra::parse_strict(text);
  auto lenient = lirra::parse_json(text);
  auto record = lirra::parse_record(text, {"gpu", "latest"});
  // Too deep text is refused by every reader.
  if (!shallow && (strict.ok() || lenient.ok() || record.ok())) std::abort();
  // What was read can be written out again.
  if (strict.ok()) (void)lirra::dump_compact(*strict);
  if (lenient.ok()) (void)lirra::dump_pretty(*lenient);

  (void)app::decode_settings_text(text);
  (void)app::updates::decode_manifest(text);
  (void)telemetry::parse_event(text);
  (void)telemetry::parse_crash_report(text);

  auto numbers = app::exact_numbers::protect(text);
  if (numbers.ok() && app::exact_numbers::restore(numbers->text, *numbers) != text) std::abort();
  return 0;
}
