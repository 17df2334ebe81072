#pragma once
// The fixed record the desktop shell starts with: identity, the configured "main" window and
// the pages compiled in from ui/.
#include "platform/desktop_app.h"
#include "platform/web_pages.h"

namespace pelko::app {

inline constexpr const char* kProductName = "Pelko";
inline constexpr const char* kVersion = PELKO_VERSION;
inline constexpr const char* kIdentifier = "com.pelko.studio";

// Every file of ui/, brotli-compressed at build time.
platform::PageTable embedded_pages();

platform::DesktopAppConfig build_app_context();

}  // namespace pelko::app
