// What an update of a settings document did to its file, without the JSON
// library the update itself works with.
#pragma once

namespace vesk {

// What an update did to the file.
enum class SettingsChange { Unchanged, Written, Created };

}  // namespace vesk
