// The manifests that tell a browser where its native messaging host is and which extension may
// start it: Chromium and Chrome name the extension by its origin (allowed_origins), Firefox by
// its add-on ID (allowed_extensions).
#pragma once

#include <string>
#include <vector>

// The host's name in every manifest and in the extension's connectNative calls.
inline constexpr char kHostName[] = "tessel_browser_host";
// The extension's IDs: Chromium's follows from the public key in its manifest (the first 32 hex
// digits of the SHA-256 of the key, written with a-p); Firefox's is the one it declares.
inline constexpr char kChromiumExtensionId[] = "lepblohbfcgppinlpecmhkcdbmhfbbem";
inline constexpr char kFirefoxExtensionId[] = "extension@tessel";

enum class BrowserKind { Chromium, Firefox };

// The manifest's JSON for a host program at host_path.
std::string host_manifest(BrowserKind browser, const std::string &host_path);

// A folder to hold a manifest, and which browser's.
struct ManifestFolder {
  BrowserKind browser;
  std::string folder;
};

// The current user's folders: Chromium's and Chrome's under $XDG_CONFIG_HOME (~/.config),
// Firefox's under ~/.mozilla.
std::vector<ManifestFolder> user_manifest_folders();
// The folder inside a Chromium (or Chrome) user-data folder, which a browser started with
// --user-data-dir reads instead of the user's; and the one under a home folder, as Firefox
// started with that HOME reads it.
ManifestFolder chromium_user_data_folder(const std::string &user_data);
ManifestFolder firefox_home_folder(const std::string &home);

// Writes (or, with remove, removes) the manifest in each folder, making the folders as needed.
// Returns the lines to print: each file written or removed, and each failure.
bool register_host(const std::vector<ManifestFolder> &folders, const std::string &host_path,
                   bool remove, std::vector<std::string> &report);
