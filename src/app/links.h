#pragma once
// The product's web addresses opened from the main window and the About dialog.
// Thread contract: constants, read from any thread.

namespace ritmora::links {

inline constexpr const char* MANUAL_URL = "https://oxmere.com/ritmora/manual";
inline constexpr const char* WEBSITE_URL = "https://oxmere.com/ritmora";
inline constexpr const char* DONATE_URL = "https://oxmere.com/ritmora/support";

}  // namespace ritmora::links
