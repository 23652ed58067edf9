// Fuzzes the configuration loader with arbitrary file contents. It must never crash, hang or
// leak; a rejection is a JsonReadError or a ValueError; and whatever it accepts must survive
// save -> load unchanged (what save_config writes reads back to the same bytes).
// The accepted map and the raw bytes also go through redaction, as the diagnostics bundle
// sends them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "darrowin/config.h"
#include "darrowin/errors.h"
#include "darrowin/json_reader.h"
#include "darrowin/json_writer.h"
#include "darrowin/redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)darrowin::redact_text(bytes);

  darrowin::ConfigMap loaded;
  try {
    loaded = darrowin::load_config_text(bytes, "config.json");
  } catch (const darrowin::JsonReadError&) {
    return 0;
  } catch (const darrowin::ValueError&) {
    return 0;
  }
  (void)darrowin::sanitize_config(loaded);

  // save_config validates a copy and writes it; a loaded map must pass unchanged.
  darrowin::ConfigMap saved = loaded;
  darrowin::validate_config(saved);
  const std::string written = darrowin::written_form(saved, darrowin::PLATFORM_NEWLINE);
  if (written != darrowin::written_form(loaded, darrowin::PLATFORM_NEWLINE)) std::abort();

  const darrowin::ConfigMap reloaded = darrowin::load_config_text(written, "config.json");
  if (darrowin::written_form(reloaded, darrowin::PLATFORM_NEWLINE) != written) std::abort();
  return 0;
}
